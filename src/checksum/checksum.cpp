// SPDX-License-Identifier: Apache-2.0
#include "checksum/checksum.h"

#include <algorithm>
#include <array>

#include "checksum/crc32_table.h"
#include "checksum/kernels.h"

namespace checksum {
namespace {

// a times b modulo the polynomial, both in the reflected bit order.
constexpr std::uint32_t multiplyModP(std::uint32_t a, std::uint32_t b) {
  std::uint32_t product = 0;
  for (std::uint32_t bit = 1u << 31; bit != 0; bit >>= 1) {
    if (a & bit) product ^= b;
    // Bit 31 is x^0 and bit 0 is x^31, so a right shift multiplies b by x; an x^31 term that falls
    // out comes back as the polynomial.
    b = (b >> 1) ^ (kCrc32Polynomial & (0u - (b & 1u)));
  }
  return product;
}

// x^(2^k) modulo the polynomial; the powers repeat after 32 squarings.
constexpr std::array<std::uint32_t, 32> makePowers() {
  std::array<std::uint32_t, 32> powers{};
  powers[0] = 1u << 30;  // x^1
  for (std::size_t k = 1; k < 32; ++k) powers[k] = multiplyModP(powers[k - 1], powers[k - 1]);
  return powers;
}

constexpr std::array<std::uint32_t, 32> kPowers = makePowers();

}  // namespace

std::uint32_t sum32Update(std::uint32_t value, const std::uint8_t* data, std::size_t size) {
  return activeKernels().sum32(value, data, size);
}
std::uint32_t crc32Update(std::uint32_t value, const std::uint8_t* data, std::size_t size) {
  return activeKernels().crc32(value, data, size);
}

void crc32OfBlocks(std::span<const std::uint8_t> data, std::size_t blockSize,
                   std::span<std::uint32_t> crcs) {
  const std::size_t count = blockSize == 0 ? 0 : std::min(crcs.size(), data.size() / blockSize);
  activeKernels().crc32Blocks(data.data(), blockSize, count, crcs.data());
}

std::vector<std::string> methodWords() {
  std::vector<std::string> words;
  for (const MethodEntry& entry : kMethodTable) words.emplace_back(entry.word);
  return words;
}

Method methodFromWord(std::string_view word) {
  for (const MethodEntry& entry : kMethodTable) {
    if (entry.word == word) return entry.method;
  }
  return Method::unknown;
}

std::string_view methodWord(Method method) {
  const MethodEntry* entry = entryOf(method);
  return entry ? entry->word : "unknown";
}

std::uint32_t update(Method method, std::uint32_t value, std::span<const std::uint8_t> data) {
  const MethodEntry* entry = entryOf(method);
  return entry ? entry->update(value, data.data(), data.size()) : 0;
}

std::uint32_t crc32LengthFactor(std::uint64_t length) {
  std::uint32_t factor = 1u << 31;                           // x^0
  for (std::size_t k = 3; length != 0; length >>= 1, ++k) {  // 8 length = length << 3
    // Length 5 is binary 101, so the factor is kPowers[3] times kPowers[5]: x^8 x^32 = x^40. From
    // 2^29 bytes on, k reaches 32 and the mask wraps it to 0.
    if (length & 1) factor = multiplyModP(kPowers[k & 31], factor);
  }
  return factor;
}

std::uint32_t crc32Combine(std::uint32_t crcA, std::uint32_t crcB, std::uint32_t factorB) {
  return multiplyModP(factorB, crcA) ^ crcB;
}

std::uint32_t combine(Method method, std::uint32_t valueA, std::uint32_t valueB,
                      std::uint64_t lengthB) {
  const MethodEntry* entry = entryOf(method);
  return entry ? entry->combine(valueA, valueB, entry->lengthFactor(lengthB)) : 0;
}

ImageChecksum::ImageChecksum(Method method, std::uint64_t blockSize)
    : method_(method),
      blockSize_(blockSize),
      combine_(blockSize != 0 && entryOf(method) != nullptr &&
               blockSize >= entryOf(method)->combineFromBlockSize),
      fullBlockFactor_(method == Method::crc32 && combine_ ? crc32LengthFactor(blockSize) : 0) {
  if (fullBlockFactor_ == 0) return;
  timesFullBlockFactor_.assign(4 * 256, 0);
  for (std::uint32_t k = 0; k < 4; ++k) {
    std::uint32_t* table = &timesFullBlockFactor_[256 * k];
    for (std::uint32_t bit = 0; bit < 8; ++bit) {
      const std::uint32_t basis = multiplyModP(fullBlockFactor_, 1u << (8 * k + bit));
      for (std::uint32_t v = 0; v < (1u << bit); ++v) table[v | (1u << bit)] = table[v] ^ basis;
    }
  }
}

void ImageChecksum::addBlock(std::uint32_t blockValue, std::uint64_t blockLength) {
  if (!combine_) return;
  // The tables hold only the full block's factor; a shorter last block goes through combine(),
  // which works out its own.
  if (method_ == Method::crc32 && blockLength == blockSize_) {
    const std::uint32_t* t = timesFullBlockFactor_.data();
    value_ = t[value_ & 0xFFu] ^ t[256 + ((value_ >> 8) & 0xFFu)] ^
             t[512 + ((value_ >> 16) & 0xFFu)] ^ t[768 + (value_ >> 24)] ^ blockValue;
  } else {
    value_ = combine(method_, value_, blockValue, blockLength);
  }
}

}  // namespace checksum
