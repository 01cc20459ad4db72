// SPDX-License-Identifier: Apache-2.0
// 32-bit byte sum with AVX2: vpsadbw adds 8 bytes into a 64-bit lane, four
// lanes per step, so that a block of a few hundred bytes costs a dozen
// instructions. Built with -mavx2; run only where the CPU and the system
// support it.
#include <immintrin.h>

#include "checksum/kernels.h"

namespace checksum {

std::uint32_t sum32Avx2(std::uint32_t sum, const std::uint8_t* data, std::size_t size) {
  const __m256i zero = _mm256_setzero_si256();
  __m256i acc[2] = {zero, zero};
  auto load = [](const std::uint8_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  };
  while (size >= 64) {
    acc[0] = _mm256_add_epi64(acc[0], _mm256_sad_epu8(load(data), zero));
    acc[1] = _mm256_add_epi64(acc[1], _mm256_sad_epu8(load(data + 32), zero));
    data += 64;
    size -= 64;
  }
  const __m256i both = _mm256_add_epi64(acc[0], acc[1]);
  const __m128i total =
      _mm_add_epi64(_mm256_castsi256_si128(both), _mm256_extracti128_si256(both, 1));
  // Only the sum modulo 2^32 matters: the low halves of the two 64-bit lanes.
  sum += static_cast<std::uint32_t>(_mm_cvtsi128_si32(total)) +
         static_cast<std::uint32_t>(_mm_extract_epi32(total, 2));
  return sum32Generic(sum, data, size);
}

}  // namespace checksum
