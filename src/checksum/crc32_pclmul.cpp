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

namespace {

constexpr std::size_t kStreams = 4;

// Two lanes a block, 32 bytes a step, so that four blocks' lanes and the
// constants fit the 16 registers.
void fourBlocks(const std::uint8_t* data, std::size_t size, std::uint32_t* crcs) {
  using namespace clmul;
  const __m128i k256 = constants(foldOver(256));
  const __m128i k128 = constants(foldOver(128));
  __m128i x[kStreams][2];
  for (std::size_t s = 0; s < kStreams; ++s) {
    const std::uint8_t* p = data + s * size;
    // From 0: the register starts as all ones, xored into the first bytes.
    x[s][0] = _mm_xor_si128(load128(p), _mm_cvtsi32_si128(-1));
    x[s][1] = load128(p + 16);
  }
  std::size_t at = 32;
  for (; at + 32 <= size; at += 32) {
    for (std::size_t s = 0; s < kStreams; ++s) {
      const std::uint8_t* p = data + s * size + at;
      x[s][0] = _mm_xor_si128(fold128(x[s][0], k256), load128(p));
      x[s][1] = _mm_xor_si128(fold128(x[s][1], k256), load128(p + 16));
    }
  }
  for (std::size_t s = 0; s < kStreams; ++s) {
    const __m128i lane = _mm_xor_si128(fold128(x[s][0], k128), x[s][1]);
    crcs[s] = finish(lane, data + s * size + at, size - at);
  }
}

}  // namespace

void crc32PclmulBlocks(const std::uint8_t* data, std::size_t size, std::size_t count,
                       std::uint32_t* crcs) {
  std::size_t i = 0;
  if (size >= 32) {
    for (; i + kStreams <= count; i += kStreams) fourBlocks(data + i * size, size, crcs + i);
  }
  for (; i < count; ++i) crcs[i] = crc32Pclmul(0, data + i * size, size);
}

}  // namespace checksum
