// SPDX-License-Identifier: Apache-2.0
#include "layout/layout.h"

namespace layout {

ByteOrder byteOrderFromWord(std::string_view word) {
  return word == "big" ? ByteOrder::big : ByteOrder::little;
}

std::string_view byteOrderWord(ByteOrder order) {
  return order == ByteOrder::big ? "big" : "little";
}

std::array<std::uint8_t, 4> checksumBytes(std::uint32_t value, ByteOrder order) {
  std::array<std::uint8_t, 4> bytes{};
  for (int i = 0; i < 4; ++i) {
    // Byte i is taken by shift, so the host's own byte order plays no part: 294 is 0x126 and gives
    // 26 01 00 00 in little-endian order.
    int shift = order == ByteOrder::big ? 8 * (3 - i) : 8 * i;
    bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> shift);
  }
  return bytes;
}

std::uint32_t storedChecksum(std::span<const std::uint8_t, 4> bytes, ByteOrder order) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) {
    int shift = order == ByteOrder::big ? 8 * (3 - i) : 8 * i;
    value |= std::uint32_t{bytes[static_cast<std::size_t>(i)]} << shift;
  }
  return value;
}

std::string checksumTag(std::uint32_t value, ByteOrder order) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string tag;
  for (std::uint8_t byte : checksumBytes(value, order)) {
    tag += kDigits[byte >> 4];
    tag += kDigits[byte & 0xF];
  }
  return tag;
}

std::uint64_t blockCount(std::uint64_t imageLength, std::uint64_t blockSize) {
  if (blockSize == 0) return 0;
  // Rounds up without adding to imageLength first, which could overflow: 3000 bytes in blocks of
  // 1024 make 3.
  return imageLength / blockSize + (imageLength % blockSize != 0 ? 1 : 0);
}

std::uint64_t fileLength(std::uint64_t imageLength, std::uint64_t blockSize) {
  return imageLength + kChecksumSize * blockCount(imageLength, blockSize) + kChecksumSize;
}

std::optional<std::uint64_t> imageLengthOf(std::uint64_t fileLength, std::uint64_t blockSize) {
  if (fileLength < kChecksumSize) return std::nullopt;
  const std::uint64_t body = fileLength - kChecksumSize;
  if (blockSize == 0) return body;
  // Full blocks take B + 4 bytes each; what is left must be a short block
  // of at least one byte with its checksum, or nothing.
  const std::uint64_t unit = blockSize + kChecksumSize;
  // A file of 3016 bytes with B = 1024 has a body of 3012: two units of 1028 and a rest of 956, so
  // the image is 2048 + 952 = 3000.
  const std::uint64_t rest = body % unit;
  if (rest != 0 && rest <= kChecksumSize) return std::nullopt;
  return body / unit * blockSize + (rest != 0 ? rest - kChecksumSize : 0);
}

Block blockAt(std::uint64_t imageLength, std::uint64_t blockSize, std::uint64_t index) {
  const std::uint64_t imageOffset = index * blockSize;
  // Wraps around if index is past the last block, hence the precondition.
  const std::uint64_t left = imageLength - imageOffset;
  return {imageOffset, index * (blockSize + kChecksumSize), left < blockSize ? left : blockSize};
}

}  // namespace layout
