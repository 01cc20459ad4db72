// SPDX-License-Identifier: Apache-2.0
// The device verifier fed in pieces whose sizes come from the input, against
// a reference written here from the format: the file verifies if and only if
// the reference says it is valid, and every call keeps the contract (*used
// never more than given, the verdict repeated once given).
// Input: flags (bit 0 crc32, bit 1 big-endian, bit 2 length known), the
// block size (2 bytes, little-endian), a seed for the piece sizes, the file.
#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" {
#include "fwseal_verify.h"
}

namespace {

std::uint32_t referenceChecksum(bool crc, const std::uint8_t* data, std::size_t size) {
  std::uint32_t value = crc ? 0xFFFFFFFFu : 0;
  for (std::size_t i = 0; i < size; ++i) {
    if (!crc) {
      value += data[i];
      continue;
    }
    value ^= data[i];
    for (int k = 0; k < 8; ++k) value = (value >> 1) ^ (0xEDB88320u & (0u - (value & 1u)));
  }
  return crc ? ~value : value;
}

std::uint32_t field(const std::uint8_t* p, bool big) {
  return big ? (std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 |
                p[3])
             : (std::uint32_t{p[3]} << 24 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 |
                p[0]);
}

// The image's length for a file of this length, if one gives it: blocks of
// B bytes but the last, each with 4 more, and the trailer.
bool referenceValid(bool crc, bool big, std::uint32_t block, const std::uint8_t* file,
                    std::size_t size) {
  if (size < 4) return false;
  std::vector<std::uint8_t> image;
  std::size_t at = 0;
  if (block == 0) {
    image.assign(file, file + size - 4);
    at = size - 4;
  } else {
    while (at < size - 4) {
      const std::size_t left = size - 4 - at;
      if (left <= 4) return false;  // a block needs a byte and its field
      const std::size_t n = left - 4 < block ? left - 4 : block;
      if (n < block && at + n + 4 != size - 4) return false;  // only the last block is short
      if (field(file + at + n, big) != referenceChecksum(crc, file + at, n)) return false;
      image.insert(image.end(), file + at, file + at + n);
      at += n + 4;
    }
  }
  return field(file + at, big) == referenceChecksum(crc, image.data(), image.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const bool crc = data[0] & 1, big = data[0] & 2, known = data[0] & 4;
  const std::uint32_t block = data[1] | std::uint32_t{data[2]} << 8;
  std::uint32_t seed = data[3];
  const std::uint8_t* file = data + 4;
  const std::size_t length = size - 4;

  fwseal_params params = {crc ? FWSEAL_CRC32 : FWSEAL_SUM32, big ? FWSEAL_BIG : FWSEAL_LITTLE,
                          block, known, static_cast<std::uint32_t>(length)};
  fwseal_verifier v;
  fwseal_begin(&v, &params);
  fwseal_status s = FWSEAL_MORE;
  std::size_t at = 0;
  while (at < length) {
    seed = seed * 1103515245u + 12345u;
    std::size_t piece = 1 + (seed >> 16) % 40;
    if (piece > length - at) piece = length - at;
    std::size_t used = 0;
    s = fwseal_feed(&v, file + at, piece, &used);
    if (used > piece) std::abort();
    at += used;
    if (s != FWSEAL_MORE && s != FWSEAL_BLOCK_OK) break;
    if (s == FWSEAL_MORE && used != piece) std::abort();
  }
  if (at == length && (s == FWSEAL_MORE || s == FWSEAL_BLOCK_OK)) s = fwseal_finish(&v);
  const bool verified = s == FWSEAL_FILE_OK;
  if (verified != referenceValid(crc, big, block, file, length)) std::abort();
  std::size_t used = 1;
  if (fwseal_finish(&v) != s || fwseal_feed(&v, file, length, &used) != s || used != 0)
    std::abort();
  return 0;
}
