// SPDX-License-Identifier: Apache-2.0
// CRC-32/ISO-HDLC's polynomial in the reflected bit order, and its
// byte-at-a-time table, for everything that steps the CRC itself.
#pragma once

#include <array>
#include <cstdint>

namespace checksum {

inline constexpr std::uint32_t kCrc32Polynomial = 0xEDB88320u;

constexpr std::array<std::uint32_t, 256> makeCrc32Table() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t n = 0; n < 256; ++n) {
    std::uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (kCrc32Polynomial & (0u - (c & 1u)));
    table[n] = c;
  }
  return table;
}

}  // namespace checksum
