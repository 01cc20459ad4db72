// SPDX-License-Identifier: Apache-2.0
// The two checksum methods of the upgrade file: sum32 (the byte sum modulo
// 2^32) and crc32 (CRC-32/ISO-HDLC). The writer and the checker both count on
// these; the fastest kernel that the CPU runs does the work.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace checksum {

enum class Method { sum32, crc32, unknown };

// One entry per method: all that the tool knows of a method outside its
// kernels. The writer, the readers' options, the names and detection's
// continuations go by this table; a method is added here and in its
// kernels (kernels.h, and the scanner's lanes where detection is to be
// fast).
struct MethodEntry {
  Method method;
  std::string_view word;  // on the command line and in the file's name
  // The checksum so far, continued over data; from 0 for no bytes.
  std::uint32_t (*update)(std::uint32_t value, const std::uint8_t* data, std::size_t size);
  // The checksum of A followed by B, from theirs and B's length.
  std::uint32_t (*combine)(std::uint32_t valueA, std::uint32_t valueB, std::uint64_t lengthB);
  // Below this block size one more kernel run over the data costs less than
  // one combination per block (0: combining always costs less).
  std::uint64_t combineFromBlockSize;
};

// Every method, in the order they are tried and listed.
std::span<const MethodEntry> methods();
// The entry of a method; none for Method::unknown.
const MethodEntry* entryOf(Method method);
// The methods' words, in the table's order.
std::vector<std::string> methodWords();

// Exact, case-sensitive match of "sum32" or "crc32".
Method methodFromWord(std::string_view word);
// "sum32" or "crc32"; "unknown" for the rest.
std::string_view methodWord(Method method);

// The checksum so far, continued over data. Start from 0: that is both the
// sum and the CRC of no bytes. An unknown method stays 0.
std::uint32_t update(Method method, std::uint32_t value, std::span<const std::uint8_t> data);
inline std::uint32_t compute(Method method, std::span<const std::uint8_t> data) {
  return update(method, 0, data);
}

// CRC-32 of A followed by B, from the CRCs of A and B and the factor of B's
// length, x^(8 length) modulo the polynomial. Block CRCs combine into the
// image's CRC this way without a second run over the bytes.
std::uint32_t crc32LengthFactor(std::uint64_t length);
std::uint32_t crc32Combine(std::uint32_t crcA, std::uint32_t crcB, std::uint32_t factorB);

// The checksum of A followed by B for either method; B's length gives the
// factor, which callers that combine often compute once.
std::uint32_t combine(Method method, std::uint32_t valueA, std::uint32_t valueB,
                      std::uint64_t lengthB);

// The image's checksum, from its blocks in block mode. Below a block size of
// kCombineFromBlockSize one more kernel run over the data costs less than one
// CRC combination per block, so small CRC blocks take that way instead, and
// so does whole mode (block size 0).
inline constexpr std::uint64_t kCombineFromBlockSize = 512;
class ImageChecksum {
 public:
  ImageChecksum(Method method, std::uint64_t blockSize);
  // Every byte of the image, in order, in pieces of any size.
  void addData(std::span<const std::uint8_t> data) {
    if (!combine_) value_ = update(method_, value_, data);
  }
  // At the end of each block, with its checksum.
  void addBlock(std::uint32_t blockValue, std::uint64_t blockLength);
  std::uint32_t value() const { return value_; }

 private:
  Method method_;
  std::uint64_t blockSize_;
  bool combine_;
  std::uint32_t fullBlockFactor_;
  // Multiplying by the full block's factor is linear in the value: a table
  // for each of its bytes turns the 32 steps into four lookups.
  std::vector<std::uint32_t> timesFullBlockFactor_;
  std::uint32_t value_ = 0;
};

}  // namespace checksum
