// SPDX-License-Identifier: Apache-2.0
// Portable CRC-32 (reflected, polynomial 0xEDB88320), slicing by 8 bytes.
#include <array>
#include <cstring>

#include "checksum/crc32_table.h"
#include "checksum/kernels.h"

namespace checksum {
namespace {

using Tables = std::array<std::array<std::uint32_t, 256>, 8>;

constexpr Tables makeTables() {
  Tables t{};
  t[0] = makeCrc32Table();
  for (std::size_t i = 0; i < 256; ++i) {
    // t[s][i] is what byte i contributes once s zero bytes have followed it: each step runs the
    // previous table's entry through one more zero byte.
    for (std::size_t s = 1; s < 8; ++s) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
  }
  return t;
}

constexpr Tables kTables = makeTables();

std::uint32_t loadLittle32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

}  // namespace

// Takes and returns the finished CRC; the inversions at both ends undo each other between calls,
// so pieces chain and size 0 returns crc unchanged.
std::uint32_t crc32Generic(std::uint32_t crc, const std::uint8_t* data, std::size_t size) {
  std::uint32_t c = ~crc;
  while (size >= 8) {
    std::uint32_t lo = loadLittle32(data) ^ c;
    std::uint32_t hi = loadLittle32(data + 4);
    // The first byte has seven more after it, hence table 7; the eighth has none, hence table 0.
    c = kTables[7][lo & 0xFF] ^ kTables[6][(lo >> 8) & 0xFF] ^ kTables[5][(lo >> 16) & 0xFF] ^
        kTables[4][lo >> 24] ^ kTables[3][hi & 0xFF] ^ kTables[2][(hi >> 8) & 0xFF] ^
        kTables[1][(hi >> 16) & 0xFF] ^ kTables[0][hi >> 24];
    data += 8;
    size -= 8;
  }
  while (size-- > 0) c = (c >> 8) ^ kTables[0][(c ^ *data++) & 0xFF];
  return ~c;
}

}  // namespace checksum
