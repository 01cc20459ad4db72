// SPDX-License-Identifier: Apache-2.0
// The clues of a name: a tag is 8 lowercase hexadecimal digits and comes with
// a method, and the final name that the writer forms reads back the same.
// The Windows name rules: a name Windows would rewrite is always caught.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "layout/names.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string name(reinterpret_cast<const char*>(data), size);
  auto clues = layout::nameClues(name);
  if (!clues) {
    if (!layout::baseName(name).ends_with(']')) std::abort();  // only final-looking names fail
    return 0;
  }
  if (clues->tag) {
    if (clues->tag->size() != 8 || clues->method == checksum::Method::unknown) std::abort();
    if (clues->tag->find_first_not_of("0123456789abcdef") != std::string::npos) std::abort();
  }
  if (clues->method != checksum::Method::unknown && !clues->tag) {
    // The provisional name with a tag added is a final name with the same clues.
    auto final = layout::nameClues(layout::finalName(layout::baseName(name), "0123abcd"));
    if (!final || final->method != clues->method || final->tag != "0123abcd") std::abort();
  }
  // Whatever comes before it, an element that ends in a dot or a space, or
  // holds a colon, is one that Windows would not create as given.
  for (const char* end : {".", " ", ":x"}) {
    if (!layout::windowsNameProblem(layout::provisionalName(name, std::string("m") + end))) {
      std::abort();
    }
  }
  // With a plain method word, only a colon in the image's base name can.
  const bool colon = layout::baseName(name).find(':') != std::string::npos;
  if (layout::windowsNameProblem(layout::provisionalName(name, "sum32")).has_value() != colon) {
    std::abort();
  }
  return 0;
}
