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

// What a file's name tells of its upgrade file: the method from a name that
// ends in ".sum32" or ".crc32", and the tag as well from ".METHOD[TAG]".
struct NameClues {
  checksum::Method method = checksum::Method::unknown;
  std::optional<std::string> tag;  // 8 lowercase hexadecimal digits
};
// Nothing for a name that ends in "]" but not in ".sum32[TAG]" or ".crc32[TAG]".
std::optional<NameClues> nameClues(std::string_view name);

}  // namespace layout
