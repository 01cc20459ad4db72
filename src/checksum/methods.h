// SPDX-License-Identifier: Apache-2.0
// The table of the upgrade file's checksum methods: one entry each, all that
// the tool knows of a method beside its kernels. The writer, the readers'
// options, the names, detection's scan, its sieve and its continuations go
// by it, so a method is added here and in its kernels (kernels.h; the wide
// scan's vector lanes are an option, see scan_wide.h).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "checksum/crc32_table.h"

namespace checksum {

// In the table's order; unknown last.
enum class Method { sum32, crc32, unknown };

// The kernels' entry points, the fastest that the CPU runs; from 0 for no
// bytes.
std::uint32_t sum32Update(std::uint32_t value, const std::uint8_t* data, std::size_t size);
std::uint32_t crc32Update(std::uint32_t value, const std::uint8_t* data, std::size_t size);

// CRC-32 of A followed by B, from the CRCs of A and B and the factor of B's
// length, x^(8 length) modulo the polynomial. Block CRCs combine into the
// image's CRC this way without a second run over the bytes.
std::uint32_t crc32LengthFactor(std::uint64_t length);
std::uint32_t crc32Combine(std::uint32_t crcA, std::uint32_t crcB, std::uint32_t factorB);

// The byte-at-a-time CRC on the CRC itself rather than its register (the
// complement): crc' = (crc >> 8) ^ kCrc32ByteStep[(crc ^ byte) & 0xFF].
constexpr std::array<std::uint32_t, 256> makeCrc32ByteStep() {
  constexpr std::array<std::uint32_t, 256> table = makeCrc32Table();
  std::array<std::uint32_t, 256> step{};
  for (std::uint32_t n = 0; n < 256; ++n) step[n] = table[n ^ 0xFFu] ^ 0xFF000000u;
  return step;
}
inline constexpr std::array<std::uint32_t, 256> kCrc32ByteStep = makeCrc32ByteStep();

struct MethodEntry {
  Method method;
  std::string_view word;  // on the command line and in the file's name
  // The checksum so far, continued over data.
  std::uint32_t (*update)(std::uint32_t value, const std::uint8_t* data, std::size_t size);
  // The same over one byte, for detection, which needs the value after
  // every byte; constexpr, so that the scan's lanes inline it.
  std::uint32_t (*step)(std::uint32_t value, std::uint8_t byte);
  // Pieces: the value of A followed by B is combine(A's, B's, the factor of
  // B's length), and B's is separate(A followed by B's, A's, that factor).
  // The factor is worth keeping where one length comes again and again.
  std::uint32_t (*lengthFactor)(std::uint64_t length);
  std::uint32_t (*combine)(std::uint32_t valueA, std::uint32_t valueB, std::uint32_t factorB);
  std::uint32_t (*separate)(std::uint32_t valueAB, std::uint32_t valueA, std::uint32_t factorB);
  // Below this block size one more kernel run over the data costs less than
  // one combination per block (0: combining always costs less).
  std::uint64_t combineFromBlockSize;
  // n zero bytes give the value 0 exactly when n is a multiple of this. 1,
  // for every n, is the byte sum's, whose leading zero runs are decided by
  // their own family (zero_run.h) instead of the scan.
  std::uint64_t zerosPeriod;
};

namespace methods_detail {
constexpr std::uint32_t sumStep(std::uint32_t value, std::uint8_t byte) {
  return value + byte;  // modulo 2^32
}
constexpr std::uint32_t crcStep(std::uint32_t value, std::uint8_t byte) {
  return (value >> 8) ^ kCrc32ByteStep[(value ^ byte) & 0xFFu];
}
constexpr std::uint32_t noFactor(std::uint64_t) {
  return 0;
}
constexpr std::uint32_t sumCombine(std::uint32_t valueA, std::uint32_t valueB, std::uint32_t) {
  return valueA + valueB;
}
constexpr std::uint32_t sumSeparate(std::uint32_t valueAB, std::uint32_t valueA, std::uint32_t) {
  return valueAB - valueA;
}
// The combination is linear over GF(2), so it separates by itself.
inline std::uint32_t crcSeparate(std::uint32_t valueAB, std::uint32_t valueA,
                                 std::uint32_t factorB) {
  return crc32Combine(valueA, valueAB, factorB);
}
}  // namespace methods_detail

inline constexpr std::array<MethodEntry, 2> kMethodTable{{
    {Method::sum32, "sum32", sum32Update, methods_detail::sumStep, methods_detail::noFactor,
     methods_detail::sumCombine, methods_detail::sumSeparate, 0, 1},
    // CRC-32 is primitive: k zero bytes move its register through all
    // 2^32 - 1 non-zero states before it comes back.
    {Method::crc32, "crc32", crc32Update, methods_detail::crcStep, crc32LengthFactor, crc32Combine,
     methods_detail::crcSeparate, 64, 0xFFFFFFFFu},
    // (64: a full block's combination, four table lookups, costs about what
    // 64 bytes of kernel do.)
}};
inline constexpr std::size_t kMethodCount = kMethodTable.size();

constexpr std::size_t indexOf(Method method) {
  return static_cast<std::size_t>(method);
}
// A method's entry is one index away.
constexpr bool inTheEnumsOrder() {
  for (std::size_t i = 0; i < kMethodCount; ++i) {
    if (indexOf(kMethodTable[i].method) != i) return false;
  }
  return indexOf(Method::unknown) == kMethodCount;
}
static_assert(inTheEnumsOrder());

}  // namespace checksum
