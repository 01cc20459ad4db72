// SPDX-License-Identifier: Apache-2.0
// CRC-32 by carry-less multiplication (PCLMULQDQ, SSE4.1): eight 128-bit lanes
// fold 128 bytes per step, then fold into one lane and reduce to 32 bits.
// Built with -msse4.1 -mpclmul; run only where the CPU has both.
#include "checksum/crc32_clmul.h"

namespace checksum {
namespace {

// The best of 256 to 4096 as measured; a prefetch past the end never faults.
constexpr std::size_t kPrefetchDistance = 4096;

}  // namespace

std::uint32_t crc32Pclmul(std::uint32_t crc, const std::uint8_t* data, std::size_t size) {
  using namespace clmul;
  if (size < 256) return crc32Generic(crc, data, size);

  // Local, so that no SSE4.1 code runs at start-up on a CPU without it.
  const __m128i k1024 = constants(foldOver(1024));
  const __m128i k512 = constants(foldOver(512));
  const __m128i k128 = constants(foldOver(128));

  __m128i x[8];
  for (int i = 0; i < 8; ++i) x[i] = load128(data + 16 * i);
  x[0] = _mm_xor_si128(x[0], _mm_cvtsi32_si128(static_cast<int>(~crc)));
  data += 128;
  size -= 128;
  while (size >= 128) {
    // Asking for the data early keeps memory busy on images larger than cache.
    _mm_prefetch(reinterpret_cast<const char*>(data) + kPrefetchDistance, _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(data) + kPrefetchDistance + 64, _MM_HINT_T0);
    for (int i = 0; i < 8; ++i) x[i] = _mm_xor_si128(fold128(x[i], k1024), load128(data + 16 * i));
    data += 128;
    size -= 128;
  }
  for (int i = 0; i < 4; ++i) x[i] = _mm_xor_si128(fold128(x[i], k512), x[i + 4]);
  __m128i a = x[0];
  for (int i = 1; i < 4; ++i) a = _mm_xor_si128(fold128(a, k128), x[i]);
  return finish(a, data, size);
}

}  // namespace checksum
