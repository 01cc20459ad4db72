// Finds the block size of an upgrade file in one sequential pass. Block size
// B puts the checksum of the first B bytes right after them, and whole mode
// puts the checksum of all but the last 4 bytes at the end. So the scanner
// keeps the running checksum of the first k bytes and compares it with the 4
// bytes that follow, for every k; the few positions that agree, and whose
// block size suits the file's length, are the candidates to verify in full.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "checker/verify.h"

namespace checker {

// Enough for every real file; an image of zeros can make sum32 agree at
// every position, and those files verify under many block sizes.
inline constexpr std::size_t kCandidatesKept = 16;

struct ScanRequest {
  std::uint64_t fileLength;
  bool sum32 = true, crc32 = true;
  bool little = true, big = true;
};

struct ScanResult {
  std::vector<Params> candidates;  // in the order found: smaller block sizes first
  std::uint64_t dropped = 0;       // candidates past kCandidatesKept
};

class Scanner {
 public:
  explicit Scanner(const ScanRequest& request);
  void feed(std::span<const std::uint8_t> data);
  ScanResult finish();

 private:
  void test(std::uint64_t position, std::uint32_t field);
  void add(checksum::Method method, layout::ByteOrder order, std::uint64_t blockSize);
  template <bool kSum, bool kCrc>
  void scan(std::span<const std::uint8_t> data);

  ScanRequest request_;
  std::uint64_t position_ = 0;  // bytes taken into the running values
  std::uint32_t crcRegister_ = 0xFFFFFFFFu;
  std::uint32_t sum_ = 0;
  std::uint8_t carry_[3] = {};  // the last bytes of the previous piece, not yet taken
  std::size_t carryFill_ = 0;
  ScanResult result_;
};

// Detection in one call, for a file held in memory.
ScanResult scanFile(const ScanRequest& request, std::span<const std::uint8_t> file);

}  // namespace checker
