// SPDX-License-Identifier: Apache-2.0
// The upgrade file's layout: where the blocks, their checksums and the trailer
// lie, and how a checksum is stored. The writer and the checker share it.
//
//   whole mode (block size 0):  image, trailer
//   block mode (block size B):  block 0, C(block 0), block 1, C(block 1), ..., trailer
//
// Every block holds B bytes but the last, which holds the rest; there is no
// empty block, so the empty image has no block at all.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "checksum/checksum.h"

namespace layout {

inline constexpr std::uint64_t kChecksumSize = 4;

enum class ByteOrder { little, big };

// "big", exactly, selects big-endian; every other word little-endian.
ByteOrder byteOrderFromWord(std::string_view word);
std::string_view byteOrderWord(ByteOrder order);

// A file's layout, one value from the command line on: the method, the
// order its checksums are stored in, and the block size, 0 for whole mode.
struct Layout {
  checksum::Method method = checksum::Method::crc32;
  ByteOrder order = ByteOrder::little;
  std::uint64_t blockSize = 0;
  bool operator==(const Layout&) const = default;
};

// The 4 bytes of a checksum as they are stored, and back.
std::array<std::uint8_t, 4> checksumBytes(std::uint32_t value, ByteOrder order);
std::uint32_t storedChecksum(std::span<const std::uint8_t, 4> bytes, ByteOrder order);

// The stored bytes as 8 lowercase hexadecimal digits.
std::string checksumTag(std::uint32_t value, ByteOrder order);

// Block size 0 is whole mode.
std::uint64_t blockCount(std::uint64_t imageLength, std::uint64_t blockSize);
std::uint64_t fileLength(std::uint64_t imageLength, std::uint64_t blockSize);
// The image length that gives a file of this length, if one does.
std::optional<std::uint64_t> imageLengthOf(std::uint64_t fileLength, std::uint64_t blockSize);

struct Block {
  std::uint64_t imageOffset;
  std::uint64_t fileOffset;  // its checksum follows at fileOffset + length
  std::uint64_t length;
};
// Block index of an image of imageLength bytes; index < blockCount.
Block blockAt(std::uint64_t imageLength, std::uint64_t blockSize, std::uint64_t index);

}  // namespace layout
