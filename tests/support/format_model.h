// SPDX-License-Identifier: Apache-2.0
// The unit tests' model of the upgrade file, bit by bit and block by block
// from the format's definition. It names methods and byte orders with the
// tool's enums but calls none of its code, so that a fault in the writer, the
// checker or the layout cannot hide in the expected bytes too.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "checksum/checksum.h"
#include "layout/layout.h"

namespace model {

using Bytes = std::vector<std::uint8_t>;
using checksum::Method;
using layout::ByteOrder;

// sum32 adds the bytes modulo 2^32; crc32 is CRC-32/ISO-HDLC. An unknown
// method's checksum is 0, as the tool writes it.
inline std::uint32_t checksum(Method method, std::span<const std::uint8_t> data) {
  std::uint32_t value = 0;
  if (method == Method::sum32) {
    for (std::uint8_t byte : data) value += byte;
  } else if (method == Method::crc32) {
    value = 0xFFFFFFFFu;
    for (std::uint8_t byte : data) {
      value ^= byte;
      for (int bit = 0; bit < 8; ++bit) value = (value >> 1) ^ (0xEDB88320u & (0u - (value & 1u)));
    }
    value = ~value;
  }
  return value;
}

// A stored 4-byte checksum.
inline void appendField(Bytes& out, std::uint32_t value, ByteOrder order) {
  for (int i = 0; i < 4; ++i) {
    const int shift = order == ByteOrder::big ? 24 - 8 * i : 8 * i;
    out.push_back(static_cast<std::uint8_t>(value >> shift));
  }
}

inline std::uint32_t field(std::span<const std::uint8_t> file, std::size_t at, ByteOrder order) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) {
    const int shift = order == ByteOrder::big ? 24 - 8 * i : 8 * i;
    value |= std::uint32_t{file[at + static_cast<std::size_t>(i)]} << shift;
  }
  return value;
}

// Block size 0 writes the image whole; otherwise each block, the last one
// holding the rest, is followed by its checksum. The image's checksum ends it.
inline Bytes upgradeFile(std::span<const std::uint8_t> image, Method method, ByteOrder order,
                         std::uint64_t blockSize) {
  Bytes file;
  if (blockSize == 0) {
    file.assign(image.begin(), image.end());
  } else {
    const auto size = static_cast<std::size_t>(blockSize);
    for (std::size_t at = 0; at < image.size(); at += size) {
      const std::span block = image.subspan(at, std::min(size, image.size() - at));
      file.insert(file.end(), block.begin(), block.end());
      appendField(file, checksum(method, block), order);
    }
  }
  appendField(file, checksum(method, image), order);
  return file;
}

// The image length whose upgrade file has this length, if there is one: in
// block mode a last block needs at least one byte besides its checksum.
inline std::optional<std::size_t> imageLength(std::size_t fileLength, std::uint64_t blockSize) {
  if (fileLength < 4) return std::nullopt;
  const std::size_t body = fileLength - 4;
  if (blockSize == 0) return body;
  const std::uint64_t stride = blockSize + 4;
  const std::uint64_t rest = body % stride;
  if (rest != 0 && rest <= 4) return std::nullopt;
  return static_cast<std::size_t>(body / stride * blockSize + (rest == 0 ? 0 : rest - 4));
}

// The tag of the final name: the trailer's stored bytes in lowercase hex.
inline std::string tag(std::span<const std::uint8_t> file) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (std::uint8_t byte : file.last(4)) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 15];
  }
  return text;
}

}  // namespace model
