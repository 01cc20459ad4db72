// Names and the byte layout of stored checksums.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace builder {

enum class ByteOrder { little, big };

// "big", exactly, selects big-endian; every other word little-endian.
ByteOrder byteOrderFromWord(std::string_view word);

// The 4 bytes of a checksum as they are stored.
std::array<std::uint8_t, 4> checksumBytes(std::uint32_t value, ByteOrder order);

// The stored bytes as 8 lowercase hexadecimal digits.
std::string checksumTag(std::uint32_t value, ByteOrder order);

// The last element of a path; "/" and "\" both separate, and drive, UNC and
// device prefixes are dropped. "." for the empty name, "\" when nothing is left.
std::string baseName(std::string_view name);

}  // namespace builder
