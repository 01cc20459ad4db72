// SPDX-License-Identifier: Apache-2.0
// What the CRC-32 kernels that fold by carry-less multiplication share: their
// constants, derived here from the polynomial, and the reduction of the last
// 128 bits to the CRC. Included only by the files built with PCLMULQDQ.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "checksum/kernels.h"

namespace checksum::clmul {

// Each file that includes this has its own instruction set, so nothing here
// may have external linkage: of an inline function that all of them emit, the
// linker keeps one copy, maybe the AVX-512 one. The constants come from
// consteval functions, which are never emitted; the run-time helpers are in
// the unnamed namespace below.

// P(x) of CRC-32 with its x^32 term, in the usual (not reflected) bit order.
inline constexpr std::uint64_t kPolynomial = 0x104C11DB7;

consteval std::uint64_t reflect(std::uint64_t value, unsigned bits) {
  std::uint64_t out = 0;
  for (unsigned i = 0; i < bits; ++i) out |= ((value >> i) & 1) << (bits - 1 - i);
  return out;
}

// x^n modulo P.
consteval std::uint64_t xPowerModP(unsigned n) {
  std::uint64_t r = 1;
  for (unsigned i = 0; i < n; ++i) {
    r <<= 1;
    if (r & (std::uint64_t{1} << 32)) r ^= kPolynomial;
  }
  return r;
}

// x^64 divided by P, the quotient.
consteval std::uint64_t x64DivP() {
  std::uint64_t remainder = 0, quotient = 0;
  for (int bit = 64; bit >= 0; --bit) {
    remainder = (remainder << 1) | (bit == 64 ? 1 : 0);
    if (remainder & (std::uint64_t{1} << 32)) {
      remainder ^= kPolynomial;
      quotient |= std::uint64_t{1} << bit;
    }
  }
  return quotient;
}

// A 128-bit lane moved D bits on is its high 64 bits times x^(D+32) plus its
// low 64 bits times x^(D-32), modulo P. In the reflected order of this CRC the
// constants are those powers reflected over 32 bits and shifted left by one,
// since a reflected carry-less product comes out one bit short.
consteval std::uint64_t foldConstant(unsigned n) {
  return reflect(xPowerModP(n), 32) << 1;
}
struct Fold {
  std::uint64_t low, high;  // for the low and the high 64 bits of a lane
};
consteval Fold foldOver(unsigned bits) {
  return {foldConstant(bits + 32), foldConstant(bits - 32)};
}
// Barrett reduction of 64 bits to 32: mu = x^64 div P and P itself, both
// reflected over 33 bits.
inline constexpr std::uint64_t kBarrettMu = reflect(x64DivP(), 33);
inline constexpr std::uint64_t kBarrettP = reflect(kPolynomial, 33);

static_assert(foldOver(1024).low == 0x1e88ef372 && foldOver(1024).high == 0x14a7fe880);
static_assert(foldOver(128).low == 0x1751997d0 && foldOver(128).high == 0x0ccaa009e);
static_assert(foldConstant(64) == 0x163cd6124);
static_assert(kBarrettMu == 0x1f7011641 && kBarrettP == 0x1db710641);

namespace {

inline __m128i constants(const Fold& fold) {
  return _mm_set_epi64x(static_cast<long long>(fold.high), static_cast<long long>(fold.low));
}

inline __m128i load128(const std::uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

inline __m128i fold128(__m128i x, __m128i k) {
  return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11));
}

// The last lane: the 16-byte pieces that are left folded in, the 128 bits
// reduced to the CRC, and the bytes after them by the portable kernel.
inline std::uint32_t finish(__m128i a, const std::uint8_t* data, std::size_t size) {
  const __m128i k128 = constants(foldOver(128));
  const __m128i k64 = _mm_set_epi64x(0, static_cast<long long>(foldConstant(64)));
  const __m128i barrett =
      _mm_set_epi64x(static_cast<long long>(kBarrettMu), static_cast<long long>(kBarrettP));
  const __m128i low32 = _mm_set_epi32(0, 0, 0, -1);
  while (size >= 16) {
    a = _mm_xor_si128(fold128(a, k128), load128(data));
    data += 16;
    size -= 16;
  }
  // 128 bits to 64, then to 32 for the Barrett reduction.
  a = _mm_xor_si128(_mm_clmulepi64_si128(a, k128, 0x10), _mm_srli_si128(a, 8));
  a = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(a, low32), k64, 0x00), _mm_srli_si128(a, 4));
  __m128i t = _mm_clmulepi64_si128(_mm_and_si128(a, low32), barrett, 0x10);
  t = _mm_clmulepi64_si128(_mm_and_si128(t, low32), barrett, 0x00);
  auto folded = static_cast<std::uint32_t>(_mm_extract_epi32(_mm_xor_si128(a, t), 1));
  return crc32Generic(~folded, data, size);
}

#if defined(__AVX2__) && defined(__VPCLMULQDQ__)
// The 256-bit kernels' pieces, in the files built with -mavx2 -mvpclmulqdq.

inline __m256i load256(const std::uint8_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

inline __m256i constants256(const Fold& fold) {
  return _mm256_set_epi64x(static_cast<long long>(fold.high), static_cast<long long>(fold.low),
                           static_cast<long long>(fold.high), static_cast<long long>(fold.low));
}

// Both 128-bit lanes of x moved on by the distance of k.
inline __m256i fold256(__m256i x, __m256i k) {
  return _mm256_xor_si256(_mm256_clmulepi64_epi128(x, k, 0x00),
                          _mm256_clmulepi64_epi128(x, k, 0x11));
}

// The last 256-bit vector: its two lanes to one (the high lane lies 16 bytes
// after the low one), then to the CRC.
inline std::uint32_t finish256(__m256i a, const std::uint8_t* data, std::size_t size) {
  const __m128i lane = _mm_xor_si128(fold128(_mm256_castsi256_si128(a), constants(foldOver(128))),
                                     _mm256_extracti128_si256(a, 1));
  return finish(lane, data, size);
}
#endif

}  // namespace
}  // namespace checksum::clmul
