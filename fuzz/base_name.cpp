// SPDX-License-Identifier: Apache-2.0
// The base name is "." for the empty name, holds no separator unless it is
// the lone "\", and is always the end of the name.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "layout/names.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string name(reinterpret_cast<const char*>(data), size);
  std::string base = layout::baseName(name);
  if (name.empty()) {
    if (base != ".") std::abort();
    return 0;
  }
  if (base == "\\") return 0;
  if (base.empty() || base.find_first_of("/\\") != std::string::npos) std::abort();
  std::string trimmed = name.substr(0, name.find_last_not_of("/\\") + 1);
  if (trimmed.size() < base.size() ||
      trimmed.compare(trimmed.size() - base.size(), base.size(), base) != 0) {
    std::abort();
  }
  return 0;
}
