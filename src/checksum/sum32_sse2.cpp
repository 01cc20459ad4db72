// SPDX-License-Identifier: Apache-2.0
// 32-bit byte sum with SSE2: psadbw adds 8 bytes into a 64-bit lane per step.
// Built with -msse2; run only where the CPU has it.
#include <emmintrin.h>

#include "checksum/kernels.h"

namespace checksum {

std::uint32_t sum32Sse2(std::uint32_t sum, const std::uint8_t* data, std::size_t size) {
  const __m128i zero = _mm_setzero_si128();
  __m128i acc[4] = {zero, zero, zero, zero};
  auto load = [](const std::uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  };
  while (size >= 64) {
    for (int i = 0; i < 4; ++i)
      acc[i] = _mm_add_epi64(acc[i], _mm_sad_epu8(load(data + 16 * i), zero));
    data += 64;
    size -= 64;
  }
  __m128i total = _mm_add_epi64(_mm_add_epi64(acc[0], acc[1]), _mm_add_epi64(acc[2], acc[3]));
  alignas(16) std::uint64_t lanes[2];
  _mm_store_si128(reinterpret_cast<__m128i*>(lanes), total);
  // Only the sum modulo 2^32 matters, so the lanes may be cut to 32 bits.
  sum += static_cast<std::uint32_t>(lanes[0] + lanes[1]);
  return sum32Generic(sum, data, size);
}

}  // namespace checksum
