// SPDX-License-Identifier: Apache-2.0
// The wide scan with AVX2 (see scan_wide.h). Built with -mavx2; runs only
// where wideScanSupported() says so.
#include <immintrin.h>

#include <array>

#include "checker/finding/scan_wide.h"
#include "checksum/crc32_table.h"

namespace checker {

void scanWideAvx2(LaneValues* values, const WideScan& scan);

namespace {

// The table CRC step on the finished CRC, crc' = (crc >> 8) ^ step[(crc ^ byte) & 0xFF],
// has step[n] = T[n ^ 0xFF] ^ 0xFF000000. It is affine in n, so
// step[n] = step[n & 0x0F] ^ step[n & 0xF0] ^ step[0]: two 16-entry tables.
struct NibbleTables {
  std::array<std::uint32_t, 16> low{}, high{};
};

constexpr NibbleTables makeNibbleTables() {
  constexpr std::array<std::uint32_t, 256> table = checksum::makeCrc32Table();
  auto step = [&](std::uint32_t n) { return table[n ^ 0xFFu] ^ 0xFF000000u; };
  NibbleTables tables;
  for (std::uint32_t n = 0; n < 16; ++n) {
    tables.low[n] = step(n);
    tables.high[n] = step(n << 4) ^ step(0);
  }
  for (std::uint32_t n = 0; n < 256; ++n) {
    if ((tables.low[n & 0x0F] ^ tables.high[n >> 4]) != step(n)) throw "the step is not affine";
  }
  return tables;
}
constexpr NibbleTables kNibbles = makeNibbleTables();

// Byte `b` of the 16 entries, in both halves of a vector, for vpshufb.
static __m256i byteTable(const std::array<std::uint32_t, 16>& entries, int b) {
  alignas(16) std::uint8_t bytes[16];
  for (std::size_t n = 0; n < 16; ++n) bytes[n] = static_cast<std::uint8_t>(entries[n] >> (8 * b));
  return _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(bytes)));
}

// Byte q of plane j = byte `offset + j` of lane q, for j below 16: rows of
// lanes q and q + 16 share a vector, and four rounds of interleaving turn
// rows into columns within each half.
static inline void transpose(const std::uint8_t* const* data, std::size_t offset, __m256i* plane) {
  __m256i r[16];
  for (int i = 0; i < 16; ++i) {
    const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data[i] + offset));
    const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data[i + 16] + offset));
    r[i] = _mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1);
  }
  for (int round = 0; round < 4; ++round) {
    __m256i t[16];
    for (int i = 0; i < 8; ++i) {
      t[2 * i] = _mm256_unpacklo_epi8(r[i], r[i + 8]);
      t[2 * i + 1] = _mm256_unpackhi_epi8(r[i], r[i + 8]);
    }
    for (int i = 0; i < 16; ++i) r[i] = t[i];
  }
  for (int j = 0; j < 16; ++j) _mm256_store_si256(plane + j, r[j]);
}

struct Sliced {
  __m256i b0, b1, b2, b3;
};

static inline Sliced slice(const LaneValues* values, std::uint32_t LaneValues::*member) {
  alignas(32) std::uint8_t bytes[4][kWideLanes];
  for (std::size_t q = 0; q < kWideLanes; ++q) {
    const std::uint32_t v = values[q].*member;
    for (int b = 0; b < 4; ++b) bytes[b][q] = static_cast<std::uint8_t>(v >> (8 * b));
  }
  auto load = [&](int b) { return _mm256_load_si256(reinterpret_cast<const __m256i*>(bytes[b])); };
  return {load(0), load(1), load(2), load(3)};
}

// The four planes as bytes: [b][q] is byte b of lane q's value.
using SlicedBytes = std::uint8_t[4][kWideLanes];
static inline void store(const Sliced& sliced, SlicedBytes& bytes) {
  _mm256_store_si256(reinterpret_cast<__m256i*>(bytes[0]), sliced.b0);
  _mm256_store_si256(reinterpret_cast<__m256i*>(bytes[1]), sliced.b1);
  _mm256_store_si256(reinterpret_cast<__m256i*>(bytes[2]), sliced.b2);
  _mm256_store_si256(reinterpret_cast<__m256i*>(bytes[3]), sliced.b3);
}
static inline std::uint32_t valueOf(const SlicedBytes& bytes, std::size_t q) {
  return std::uint32_t{bytes[0][q]} | std::uint32_t{bytes[1][q]} << 8 |
         std::uint32_t{bytes[2][q]} << 16 | std::uint32_t{bytes[3][q]} << 24;
}

static inline void unslice(const Sliced& sliced, LaneValues* values,
                           std::uint32_t LaneValues::*member) {
  alignas(32) SlicedBytes bytes;
  store(sliced, bytes);
  for (std::size_t q = 0; q < kWideLanes; ++q) values[q].*member = valueOf(bytes, q);
}

static inline std::uint32_t laneOf(const Sliced& sliced, std::size_t q) {
  alignas(32) SlicedBytes bytes;
  store(sliced, bytes);
  return valueOf(bytes, q);
}

// Bytes 0 and 1 of the values against two bytes of the field: a hit has
// them equal, and random data passes one position in 65,536 per test.
static inline __m256i equal2(__m256i a0, __m256i a1, __m256i d0, __m256i d1) {
  return _mm256_and_si256(_mm256_cmpeq_epi8(a0, d0), _mm256_cmpeq_epi8(a1, d1));
}

// The sum's low 16 bits byte-sliced, and how often they wrapped: exact for
// up to 255 wraps, which kWideMostCount bytes of 255 cannot exceed.
struct SlicedSum {
  __m256i b0, b1, wraps;
};
static_assert(kWideMostCount * 255 / 65536 < 256);

// 32-bit x86 has 8 vector registers: the CRC's four planes and the sum's
// three do not fit beside each other and the tables, so each chunk is
// stepped once per method there.
#if defined(__i386__)
constexpr bool kMethodsApart = true;
#else
constexpr bool kMethodsApart = false;
#endif

template <bool kSum, bool kCrc>
static void scanWith(LaneValues* values, const WideScan& scan) {
  const __m256i low4 = _mm256_set1_epi8(0x0F);
  const __m256i ones = _mm256_set1_epi8(-1);
  const __m256i zero = _mm256_setzero_si256();
  const __m256i stepLow[4] = {byteTable(kNibbles.low, 0), byteTable(kNibbles.low, 1),
                              byteTable(kNibbles.low, 2), byteTable(kNibbles.low, 3)};
  const __m256i stepHigh[4] = {byteTable(kNibbles.high, 0), byteTable(kNibbles.high, 1),
                               byteTable(kNibbles.high, 2), byteTable(kNibbles.high, 3)};
  Sliced crc = slice(values, &LaneValues::crc);
  const Sliced sumIn = slice(values, &LaneValues::sum);
  SlicedSum sum{sumIn.b0, sumIn.b1, zero};
  // The sum of a lane: its high half at the start, plus the wraps since.
  auto fullSum = [&](const SlicedSum& sliced, std::size_t q) {
    const std::uint32_t low = laneOf({sliced.b0, sliced.b1, zero, zero}, q);
    const std::uint32_t wraps = laneOf({sliced.wraps, zero, zero, zero}, q);
    return (((values[q].sum >> 16) + wraps) << 16) | low;
  };

  // Planes of the chunk being stepped, then of the next one: a position's
  // field reaches 3 bytes past it.
  alignas(32) __m256i window[2 * kWideChunk];
  transpose(scan.data, 0, window);
  for (std::size_t at = 0; at < scan.count; at += kWideChunk) {
    transpose(scan.data, at + kWideChunk, window + kWideChunk);
    const Sliced crcAtChunk = crc;
    const SlicedSum sumAtChunk = sum;
    __m256i hits = zero;
    // Little-endian fields start with the value's byte 0, big-endian ones
    // end with it.
    auto stepCrc = [&](std::size_t j) {
      const __m256i d0 = window[j], d1 = window[j + 1], d2 = window[j + 2], d3 = window[j + 3];
      hits = _mm256_or_si256(hits, equal2(crc.b0, crc.b1, d0, d1));
      hits = _mm256_or_si256(hits, equal2(crc.b0, crc.b1, d3, d2));
      const __m256i index = _mm256_xor_si256(crc.b0, d0);
      const __m256i low = _mm256_and_si256(index, low4);
      const __m256i high = _mm256_and_si256(_mm256_srli_epi16(index, 4), low4);
      auto part = [&](int b) {
        return _mm256_xor_si256(_mm256_shuffle_epi8(stepLow[b], low),
                                _mm256_shuffle_epi8(stepHigh[b], high));
      };
      crc = {_mm256_xor_si256(crc.b1, part(0)), _mm256_xor_si256(crc.b2, part(1)),
             _mm256_xor_si256(crc.b3, part(2)), part(3)};
    };
    auto stepSum = [&](std::size_t j) {
      const __m256i d0 = window[j], d1 = window[j + 1], d2 = window[j + 2], d3 = window[j + 3];
      hits = _mm256_or_si256(hits, equal2(sum.b0, sum.b1, d0, d1));
      hits = _mm256_or_si256(hits, equal2(sum.b0, sum.b1, d3, d2));
      // A carry leaves byte 0 when it wraps; subtracting the all-ones
      // mask adds it to byte 1, and byte 1's wraps are counted.
      const __m256i b0 = _mm256_add_epi8(sum.b0, d0);
      const __m256i carry0 = _mm256_xor_si256(_mm256_cmpeq_epi8(_mm256_min_epu8(b0, d0), d0), ones);
      const __m256i b1 = _mm256_sub_epi8(sum.b1, carry0);
      const __m256i carry1 = _mm256_and_si256(carry0, _mm256_cmpeq_epi8(b1, zero));
      sum = {b0, b1, _mm256_sub_epi8(sum.wraps, carry1)};
    };
    if constexpr (kMethodsApart) {
      if constexpr (kCrc) {
        for (std::size_t j = 0; j < kWideChunk; ++j) stepCrc(j);
      }
      if constexpr (kSum) {
        for (std::size_t j = 0; j < kWideChunk; ++j) stepSum(j);
      }
    } else {
      for (std::size_t j = 0; j < kWideChunk; ++j) {
        if constexpr (kCrc) stepCrc(j);
        if constexpr (kSum) stepSum(j);
      }
    }
    if (!_mm256_testz_si256(hits, hits)) [[unlikely]] {
      auto lanes = static_cast<std::uint32_t>(_mm256_movemask_epi8(hits));
      while (lanes != 0) {
        const auto q = static_cast<std::size_t>(__builtin_ctz(lanes));
        lanes &= lanes - 1;
        scan.recheck(scan.context, q, at, {laneOf(crcAtChunk, q), fullSum(sumAtChunk, q)});
      }
    }
    for (std::size_t j = 0; j < kWideChunk; ++j) window[j] = window[j + kWideChunk];
  }
  if constexpr (kCrc) unslice(crc, values, &LaneValues::crc);
  if constexpr (kSum) {
    for (std::size_t q = 0; q < kWideLanes; ++q) values[q].sum = fullSum(sum, q);
  }
}

}  // namespace

void scanWideAvx2(LaneValues* values, const WideScan& scan) {
  if (scan.crc32 && scan.sum32) {
    scanWith<true, true>(values, scan);
  } else if (scan.crc32) {
    scanWith<false, true>(values, scan);
  } else {
    scanWith<true, false>(values, scan);
  }
}

}  // namespace checker
