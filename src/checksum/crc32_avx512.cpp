// SPDX-License-Identifier: Apache-2.0
// CRC-32 by carry-less multiplication on 512-bit vectors (VPCLMULQDQ with
// AVX-512F): eight vectors, thirty-two 128-bit lanes, fold 512 bytes per
// step; then they fold into one 256-bit vector, as in crc32_vpclmul.cpp, and
// one lane, which the PCLMULQDQ code reduces to 32 bits. Built with
// -mavx512f -mavx2 -mvpclmulqdq -mpclmul -msse4.1; run only where the CPU and
// the system both support them.
#include "checksum/crc32_clmul.h"

namespace checksum {
namespace {

constexpr std::size_t kPrefetchDistance = 4096;

inline __m512i load512(const std::uint8_t* p) {
  return _mm512_loadu_si512(p);
}

inline __m512i constants512(const clmul::Fold& fold) {
  const auto low = static_cast<long long>(fold.low), high = static_cast<long long>(fold.high);
  return _mm512_set_epi64(high, low, high, low, high, low, high, low);
}

// Every 128-bit lane of x moved on by the distance of k.
inline __m512i fold512(__m512i x, __m512i k) {
  return _mm512_xor_si512(_mm512_clmulepi64_epi128(x, k, 0x00),
                          _mm512_clmulepi64_epi128(x, k, 0x11));
}

// The last 512-bit vector: its halves to one 256-bit vector (the high half
// lies 32 bytes on), and that to the CRC. (The zero-masked extracts: GCC 12 warns of the plain
// ones' undefined pass-through operand.)
inline std::uint32_t finish512(__m512i a, const std::uint8_t* data, std::size_t size) {
  using namespace clmul;
  return finish256(_mm256_xor_si256(fold256(_mm512_maskz_extracti64x4_epi64(0xF, a, 0),
                                            constants256(foldOver(256))),
                                    _mm512_maskz_extracti64x4_epi64(0xF, a, 1)),
                   data, size);
}

// Blocks of 256 to 1023 bytes, as the writer and the checker meet them in
// block mode: four vectors fold 256 bytes per step, so that a block costs a
// dozen multiplications instead of the thirty of 128-bit lanes.
std::uint32_t crc32Small(std::uint32_t crc, const std::uint8_t* data, std::size_t size) {
  using namespace clmul;
  const __m512i k2048 = constants512(foldOver(2048));
  __m512i x[4];
  for (int i = 0; i < 4; ++i) x[i] = load512(data + 64 * i);
  x[0] = _mm512_xor_si512(x[0], _mm512_zextsi128_si512(_mm_cvtsi32_si128(static_cast<int>(~crc))));
  data += 256;
  size -= 256;
  while (size >= 256) {
    for (int i = 0; i < 4; ++i)
      x[i] = _mm512_xor_si512(fold512(x[i], k2048), load512(data + 64 * i));
    data += 256;
    size -= 256;
  }
  const __m512i k1024 = constants512(foldOver(1024));
  for (int i = 0; i < 2; ++i) x[i] = _mm512_xor_si512(fold512(x[i], k1024), x[i + 2]);
  return finish512(_mm512_xor_si512(fold512(x[0], constants512(foldOver(512))), x[1]), data, size);
}

}  // namespace

std::uint32_t crc32Avx512(std::uint32_t crc, const std::uint8_t* data, std::size_t size) {
  using namespace clmul;
  if (size < 256) return crc32Pclmul(crc, data, size);
  if (size < 1024) return crc32Small(crc, data, size);

  const __m512i k4096 = constants512(foldOver(4096));
  const __m512i k2048 = constants512(foldOver(2048));
  const __m512i k1024 = constants512(foldOver(1024));
  const __m512i k512 = constants512(foldOver(512));

  __m512i x[8];
  for (int i = 0; i < 8; ++i) x[i] = load512(data + 64 * i);
  x[0] = _mm512_xor_si512(x[0], _mm512_zextsi128_si512(_mm_cvtsi32_si128(static_cast<int>(~crc))));
  data += 512;
  size -= 512;
  while (size >= 512) {
    for (int line = 0; line < 8; ++line) {
      _mm_prefetch(reinterpret_cast<const char*>(data) + kPrefetchDistance + 64 * line,
                   _MM_HINT_T0);
    }
    for (int i = 0; i < 8; ++i)
      x[i] = _mm512_xor_si512(fold512(x[i], k4096), load512(data + 64 * i));
    data += 512;
    size -= 512;
  }
  // Eight vectors to one: x[i + n] lies 64 n bytes after x[i].
  for (int i = 0; i < 4; ++i) x[i] = _mm512_xor_si512(fold512(x[i], k2048), x[i + 4]);
  for (int i = 0; i < 2; ++i) x[i] = _mm512_xor_si512(fold512(x[i], k1024), x[i + 2]);
  return finish512(_mm512_xor_si512(fold512(x[0], k512), x[1]), data, size);
}

}  // namespace checksum
