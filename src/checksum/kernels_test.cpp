// SPDX-License-Identifier: Apache-2.0
// Every kernel of the build against the known answers and a plain bit-by-bit
// reference, over one table of lengths and alignments. A kernel that the CPU
// lacks is skipped.
#include "checksum/kernels.h"

#include <gtest/gtest.h>

#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "checksum/known_answers.h"

namespace checksum {

// How the parameterised tests below name a kernel.
void PrintTo(const Crc32Variant& v, std::ostream* out) {
  *out << v.name;
}
// GoogleTest finds these by argument-dependent lookup, so they must stay in the variants' own
// namespace, outside the unnamed one.
void PrintTo(const Sum32Variant& v, std::ostream* out) {
  *out << v.name;
}

namespace {

// Uses neither the tables nor the shared polynomial constant, so a mistake in those cannot cancel
// out in the comparison. Like the kernels, it takes and returns the finished CRC.
std::uint32_t crcReference(std::uint32_t crc, const std::uint8_t* data, std::size_t size) {
  std::uint32_t c = ~crc;
  for (std::size_t i = 0; i < size; ++i) {
    c ^= data[i];
    for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? (c >> 1) ^ 0xEDB88320u : c >> 1;
  }
  return ~c;
}

std::uint32_t sumReference(std::uint32_t sum, const std::uint8_t* data, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) sum += data[i];
  return sum;
}

std::vector<std::size_t> lengths() {
  std::vector<std::size_t> out;
  for (std::size_t n = 0; n <= 64; ++n) out.push_back(n);
  for (std::size_t around : {112u, 128u, 256u, 384u, 1024u, 2048u}) {
    // For 128 this gives 111 to 145, which covers both sides of the step size and a 16-byte
    // remainder. Neighbouring ranges overlap, so some lengths come up twice, which only costs
    // time. A centre below 17 would wrap around, as size_t is unsigned.
    for (std::size_t d = around - 17; d <= around + 17; ++d) out.push_back(d);
  }
  out.push_back(100'003);
  out.push_back(1'000'000);
  return out;
}

const std::vector<std::uint8_t>& randomBytes() {
  static const std::vector<std::uint8_t> bytes = [] {
    std::mt19937 gen(20261222);
    // The 64 spare bytes keep the longest length in bounds at any offset up to 64; raise them
    // together with the offsets, and the million with lengths(). The fixed seed gives the same
    // bytes on each run, so a failure can be repeated.
    std::vector<std::uint8_t> b(1'000'000 + 64);
    for (auto& x : b) x = static_cast<std::uint8_t>(gen());
    return b;
  }();
  return bytes;
}

constexpr std::size_t kOffsets[] = {0, 1, 3, 7, 15};

class Crc32Kernels : public ::testing::TestWithParam<Crc32Variant> {};

TEST_P(Crc32Kernels, MatchTheReference) {
  const Crc32Variant& v = GetParam();
  if (!v.supported) GTEST_SKIP() << "this CPU lacks what the " << v.name << " kernel needs";
  for (const KnownAnswer& c : kKnownAnswers) {
    EXPECT_EQ(v.kernel(0, bytes(c.data).data(), c.data.size()), c.crc32) << c.data;
  }
  for (std::size_t offset : kOffsets) {
    for (std::size_t n : lengths()) {
      const std::uint8_t* p = randomBytes().data() + offset;
      // A start value other than 0 shows that the kernel carries the earlier CRC in, also at
      // length 0. ASSERT ends this kernel's test at the first mismatch instead of reporting
      // thousands.
      ASSERT_EQ(v.kernel(0x12345678u, p, n), crcReference(0x12345678u, p, n))
          << "length " << n << " offset " << offset;
    }
  }
}

// Every length up to a few KiB, at every alignment within a cache line, where
// the folding kernels change gear: against the portable kernel, which the
// test above holds to the reference.
TEST_P(Crc32Kernels, MatchThePortableKernelAtEveryLengthAndAlignment) {
  const Crc32Variant& v = GetParam();
  if (!v.supported) GTEST_SKIP() << "this CPU lacks what the " << v.name << " kernel needs";
  for (std::size_t offset = 0; offset < 64; ++offset) {
    const std::uint8_t* p = randomBytes().data() + offset;
    for (std::size_t n = 0; n <= 4096; ++n) {
      ASSERT_EQ(v.kernel(0xA5A5A5A5u, p, n), crc32Generic(0xA5A5A5A5u, p, n))
          << "length " << n << " offset " << offset;
    }
  }
}

// Blocks back to back, each on its own: every count around the four side by
// side, and sizes about the 32-byte step and the 16-byte tail.
TEST_P(Crc32Kernels, BlocksMatchThePortableKernelOneBlockAtATime) {
  const Crc32Variant& v = GetParam();
  if (!v.supported) GTEST_SKIP() << "this CPU lacks what the " << v.name << " kernel needs";
  for (std::size_t offset : kOffsets) {
    for (std::size_t size : std::initializer_list<std::size_t>{0, 1, 15, 16, 31, 32, 33, 47, 48, 63,
                                                               64, 100, 256, 257, 1024, 4100}) {
      for (std::size_t count = 0; count <= 9; ++count) {
        const std::uint8_t* p = randomBytes().data() + offset;
        std::vector<std::uint32_t> crcs(count + 1, 0xDEADBEEFu);
        v.blocks(p, size, count, crcs.data());
        for (std::size_t i = 0; i < count; ++i) {
          ASSERT_EQ(crcs[i], crc32Generic(0, p + i * size, size))
              << "block " << i << " of " << count << ", size " << size << " offset " << offset;
        }
        EXPECT_EQ(crcs[count], 0xDEADBEEFu) << "written past the last block";
      }
    }
  }
}

// The name becomes part of the test's name, so each variant needs a unique one made of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(All, Crc32Kernels, ::testing::ValuesIn(crc32Variants()),
                         [](const auto& param) { return std::string(param.param.name); });

class Sum32Kernels : public ::testing::TestWithParam<Sum32Variant> {};

TEST_P(Sum32Kernels, MatchTheReferenceAndWrap) {
  const Sum32Variant& v = GetParam();
  if (!v.supported) GTEST_SKIP() << "this CPU lacks what the " << v.name << " kernel needs";
  for (const KnownAnswer& c : kKnownAnswers) {
    EXPECT_EQ(v.kernel(0, bytes(c.data).data(), c.data.size()), c.sum32) << c.data;
  }
  for (std::size_t offset : kOffsets) {
    for (std::size_t n : lengths()) {
      const std::uint8_t* p = randomBytes().data() + offset;
      // The start lies 256 below 2^32, so the sum wraps after a few random bytes, even at many of
      // the short lengths.
      ASSERT_EQ(v.kernel(0xFFFFFF00u, p, n), sumReference(0xFFFFFF00u, p, n))
          << "length " << n << " offset " << offset;
    }
  }
  // 16,843,010 times 255 is 4,294,967,550, which is 2^32 + 254, so the wrapped sum is 0xFE. One
  // byte fewer would give exactly 2^32 - 1 and not wrap.
  std::vector<std::uint8_t> ones(16'843'010, 0xFF);
  EXPECT_EQ(v.kernel(0, ones.data(), ones.size()), 0xFEu);
}

INSTANTIATE_TEST_SUITE_P(All, Sum32Kernels, ::testing::ValuesIn(sum32Variants()),
                         [](const auto& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace checksum
