// SPDX-License-Identifier: Apache-2.0
// The checksum methods of the upgrade file, by the table of methods.h:
// sum32 (the byte sum modulo 2^32) and crc32 (CRC-32/ISO-HDLC). The writer
// and the checker both count on these; the fastest kernel that the CPU runs
// does the work.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "checksum/methods.h"

namespace checksum {

// Every method, in the order they are tried and listed.
inline std::span<const MethodEntry> methods() {
  return kMethodTable;
}
// The entry of a method; none for Method::unknown.
inline const MethodEntry* entryOf(Method method) {
  return indexOf(method) < kMethodCount ? &kMethodTable[indexOf(method)] : nullptr;
}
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

// The CRC-32 of each of the first crcs.size() blocks of blockSize bytes that
// lie back to back in data, each on its own, as far as data holds them: the
// fastest way for many short blocks.
void crc32OfBlocks(std::span<const std::uint8_t> data, std::size_t blockSize,
                   std::span<std::uint32_t> crcs);

// The checksum of A followed by B for either method; B's length gives the
// factor, which callers that combine often compute once.
std::uint32_t combine(Method method, std::uint32_t valueA, std::uint32_t valueB,
                      std::uint64_t lengthB);

// The image's checksum, from its blocks in block mode. Below a block size of
// the method's combineFromBlockSize one more kernel run over the data costs
// less than one combination per block, so small CRC blocks take that way
// instead, and so does whole mode (block size 0).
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
