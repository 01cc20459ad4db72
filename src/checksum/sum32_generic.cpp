// SPDX-License-Identifier: Apache-2.0
// Portable 32-bit byte sum. Unsigned arithmetic wraps modulo 2^32 by itself.
#include "checksum/kernels.h"

namespace checksum {

std::uint32_t sum32Generic(std::uint32_t sum, const std::uint8_t* data, std::size_t size) {
  // Eight lanes keep the adds independent; each lane holds at most
  // 255 * 2^24 before it is folded, far below its 64-bit range.
  constexpr std::size_t kChunk = std::size_t{1} << 24;
  while (size > 0) {
    std::size_t n = size < kChunk ? size : kChunk;
    std::uint64_t lanes[8] = {};
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      for (std::size_t k = 0; k < 8; ++k) lanes[k] += data[i + k];
    }
    std::uint64_t total = 0;
    for (std::uint64_t lane : lanes) total += lane;
    for (; i < n; ++i) total += data[i];
    sum += static_cast<std::uint32_t>(total);
    data += n;
    size -= n;
  }
  return sum;
}

}  // namespace checksum
