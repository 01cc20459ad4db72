// SPDX-License-Identifier: Apache-2.0
// The names of upgrade files: the provisional name IMAGE.METHOD, and the
// final name IMAGE.METHOD[TAG] that carries the trailer's bytes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "checksum/checksum.h"

namespace layout {

// The last element of a path; "/" and "\" both separate, and drive, UNC and
// device prefixes are dropped. "." for the empty name, "\" when nothing is left.
std::string baseName(std::string_view name);

// IMAGE.METHOD in the current folder, from the image's path as typed.
std::string provisionalName(std::string_view imageName, std::string_view methodWord);
// The provisional name followed by the tag in square brackets.
std::string finalName(std::string_view provisionalName, std::string_view tag);

// Why Windows would create another file than the one named, if it would: it
// drops a dot or a space at the end (app.bin. is app.bin), and reads a colon
// as a stream of another file. Only the element after the last separator is
// judged.
std::optional<std::string_view> windowsNameProblem(std::string_view name);

// What a file's name tells of its upgrade file: the method from a name that
// ends in ".sum32" or ".crc32", and the tag as well from ".METHOD[TAG]".
struct NameClues {
  checksum::Method method = checksum::Method::unknown;
  std::optional<std::string> tag;  // 8 lowercase hexadecimal digits
};
// Nothing for a name that ends in "]" but not in ".sum32[TAG]" or ".crc32[TAG]".
std::optional<NameClues> nameClues(std::string_view name);

}  // namespace layout
