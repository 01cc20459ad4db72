// SPDX-License-Identifier: Apache-2.0
// CRC-32 by carry-less multiplication on 256-bit vectors (VPCLMULQDQ, AVX2):
// eight vectors, sixteen 128-bit lanes, fold 256 bytes per step; then they
// fold into one lane, which the PCLMULQDQ code reduces to 32 bits. Built with
// -mavx2 -mvpclmulqdq -mpclmul -msse4.1; run only where the CPU and the
// system both support them.
#include "checksum/crc32_clmul.h"

namespace checksum {
namespace {

constexpr std::size_t kPrefetchDistance = 4096;

}  // namespace

std::uint32_t crc32Vpclmul(std::uint32_t crc, const std::uint8_t* data, std::size_t size) {
  using namespace clmul;
  if (size < 512) return crc32Pclmul(crc, data, size);

  const __m256i k2048 = constants256(foldOver(2048));
  const __m256i k1024 = constants256(foldOver(1024));
  const __m256i k512 = constants256(foldOver(512));
  const __m256i k256 = constants256(foldOver(256));

  __m256i x[8];
  for (int i = 0; i < 8; ++i) x[i] = load256(data + 32 * i);
  x[0] = _mm256_xor_si256(x[0], _mm256_zextsi128_si256(_mm_cvtsi32_si128(static_cast<int>(~crc))));
  data += 256;
  size -= 256;
  while (size >= 256) {
    _mm_prefetch(reinterpret_cast<const char*>(data) + kPrefetchDistance, _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(data) + kPrefetchDistance + 64, _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(data) + kPrefetchDistance + 128, _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(data) + kPrefetchDistance + 192, _MM_HINT_T0);
    for (int i = 0; i < 8; ++i)
      x[i] = _mm256_xor_si256(fold256(x[i], k2048), load256(data + 32 * i));
    data += 256;
    size -= 256;
  }
  // Eight vectors to one: x[i + n] lies 32 n bytes after x[i].
  for (int i = 0; i < 4; ++i) x[i] = _mm256_xor_si256(fold256(x[i], k1024), x[i + 4]);
  for (int i = 0; i < 2; ++i) x[i] = _mm256_xor_si256(fold256(x[i], k512), x[i + 2]);
  return finish256(_mm256_xor_si256(fold256(x[0], k256), x[1]), data, size);
}

namespace {

constexpr std::size_t kStreams = 4;

// Two 256-bit vectors a block, 64 bytes a step: four blocks' eight vectors
// keep the multiplier busy, where one short block waits on its own.
void fourBlocks(const std::uint8_t* data, std::size_t size, std::uint32_t* crcs) {
  using namespace clmul;
  const __m256i k512 = constants256(foldOver(512));
  const __m256i k256 = constants256(foldOver(256));
  __m256i x[kStreams][2];
  for (std::size_t s = 0; s < kStreams; ++s) {
    const std::uint8_t* p = data + s * size;
    // From 0: the register starts as all ones, xored into the first bytes.
    x[s][0] = _mm256_xor_si256(load256(p), _mm256_zextsi128_si256(_mm_cvtsi32_si128(-1)));
    x[s][1] = load256(p + 32);
  }
  std::size_t at = 64;
  for (; at + 64 <= size; at += 64) {
    for (std::size_t s = 0; s < kStreams; ++s) {
      const std::uint8_t* p = data + s * size + at;
      x[s][0] = _mm256_xor_si256(fold256(x[s][0], k512), load256(p));
      x[s][1] = _mm256_xor_si256(fold256(x[s][1], k512), load256(p + 32));
    }
  }
  for (std::size_t s = 0; s < kStreams; ++s) {
    crcs[s] = finish256(_mm256_xor_si256(fold256(x[s][0], k256), x[s][1]), data + s * size + at,
                        size - at);
  }
}

}  // namespace

void crc32VpclmulBlocks(const std::uint8_t* data, std::size_t size, std::size_t count,
                        std::uint32_t* crcs) {
  std::size_t i = 0;
  if (size >= 64) {
    for (; i + kStreams <= count; i += kStreams) fourBlocks(data + i * size, size, crcs + i);
  }
  crc32PclmulBlocks(data + i * size, size, count - i, crcs + i);
}

}  // namespace checksum
