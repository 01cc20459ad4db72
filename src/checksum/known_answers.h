// SPDX-License-Identifier: Apache-2.0
// The known answers that every checksum test checks: the methods, the
// writer's calSealcode and each kernel. The CRC-32 values are zlib's.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace checksum {

struct KnownAnswer {
  std::string_view data;
  std::uint32_t sum32, crc32;
};

inline constexpr KnownAnswer kKnownAnswers[] = {
    {"", 0x00000000, 0x00000000},
    {"123456789", 0x000001DD, 0xCBF43926},
    {"abc", 0x00000126, 0x352441C2},
    {"ab", 0x000000C3, 0x9E83486D},
    {"\xFF", 0x000000FF, 0xFF000000},
    {"The quick brown fox jumps over the lazy dog", 0x00000FD9, 0x414FA339},
};

inline std::span<const std::uint8_t> bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace checksum
