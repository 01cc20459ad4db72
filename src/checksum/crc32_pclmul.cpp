// CRC-32 by carry-less multiplication (PCLMULQDQ, SSE4.1): eight 128-bit lanes
// fold 128 bytes per step, then fold into one lane and reduce to 32 bits.
// Built with -msse4.1 -mpclmul; run only where the CPU has both.
#include <immintrin.h>

#include "checksum/kernels.h"

namespace checksum {
namespace {

// The best of 256 to 4096 as measured; a prefetch past the end never faults.
constexpr std::size_t kPrefetchDistance = 4096;

inline __m128i load(const std::uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

inline __m128i fold(__m128i x, __m128i k) {
  return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11));
}

}  // namespace

std::uint32_t crc32Pclmul(std::uint32_t crc, const std::uint8_t* data, std::size_t size) {
  if (size < 256) return crc32Generic(crc, data, size);

  // Fold constants for a distance of D bits: low x^(D+32), high x^(D-32)
  // mod P, bit-reflected and shifted left by one. Local, so that no SSE4.1
  // code runs at start-up on a CPU without it.
  const __m128i kFold1024 = _mm_set_epi64x(0x14a7fe880, 0x1e88ef372);
  const __m128i kFold512 = _mm_set_epi64x(0x1c6e41596, 0x154442bd4);
  const __m128i kFold128 = _mm_set_epi64x(0x0ccaa009e, 0x1751997d0);
  const __m128i kFold64 = _mm_set_epi64x(0, 0x163cd6124);
  const __m128i kBarrett = _mm_set_epi64x(0x1f7011641, 0x1db710641);  // mu, P'
  const __m128i kLow32 = _mm_set_epi32(0, 0, 0, -1);

  __m128i x[8];
  for (int i = 0; i < 8; ++i) x[i] = load(data + 16 * i);
  x[0] = _mm_xor_si128(x[0], _mm_cvtsi32_si128(static_cast<int>(~crc)));
  data += 128;
  size -= 128;
  while (size >= 128) {
    // Asking for the data early keeps memory busy on images larger than cache.
    _mm_prefetch(reinterpret_cast<const char*>(data) + kPrefetchDistance, _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(data) + kPrefetchDistance + 64, _MM_HINT_T0);
    for (int i = 0; i < 8; ++i) x[i] = _mm_xor_si128(fold(x[i], kFold1024), load(data + 16 * i));
    data += 128;
    size -= 128;
  }
  for (int i = 0; i < 4; ++i) x[i] = _mm_xor_si128(fold(x[i], kFold512), x[i + 4]);
  __m128i a = x[0];
  for (int i = 1; i < 4; ++i) a = _mm_xor_si128(fold(a, kFold128), x[i]);
  while (size >= 16) {
    a = _mm_xor_si128(fold(a, kFold128), load(data));
    data += 16;
    size -= 16;
  }

  // 128 bits to 64, then to 32 for the Barrett reduction.
  a = _mm_xor_si128(_mm_clmulepi64_si128(a, kFold128, 0x10), _mm_srli_si128(a, 8));
  a = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(a, kLow32), kFold64, 0x00),
                    _mm_srli_si128(a, 4));
  __m128i t = _mm_clmulepi64_si128(_mm_and_si128(a, kLow32), kBarrett, 0x10);
  t = _mm_clmulepi64_si128(_mm_and_si128(t, kLow32), kBarrett, 0x00);
  auto folded = static_cast<std::uint32_t>(_mm_extract_epi32(_mm_xor_si128(a, t), 1));
  return crc32Generic(~folded, data, size);
}

}  // namespace checksum
