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

// Where a scan starts: the position, and the running values of the bytes
// before it, so that parts of one file can be scanned side by side.
struct ScanStart {
  std::uint64_t position = 0;
  std::uint32_t crc32 = 0, sum32 = 0;
};

class Scanner;
void scanTogether(std::span<Scanner* const> scanners, std::span<const std::uint8_t* const> data,
                  std::size_t count);

class Scanner {
 public:
  explicit Scanner(const ScanRequest& request, const ScanStart& start = {});
  void feed(std::span<const std::uint8_t> data);
  ScanResult finish();
  std::uint64_t position() const { return position_; }

 private:
  void test(std::uint64_t position, std::uint32_t field);
  void add(checksum::Method method, layout::ByteOrder order, std::uint64_t blockSize);
  void scan(std::span<const std::uint8_t> data);
  template <std::size_t kLanes, bool kSum, bool kCrc>
  static void scanLanes(Scanner* const* lanes, const std::uint8_t* const* data, std::size_t count);
  template <std::size_t kLanes>
  static void scanLanes(Scanner* const* lanes, const std::uint8_t* const* data, std::size_t count);
  friend void scanTogether(std::span<Scanner* const> scanners,
                           std::span<const std::uint8_t* const> data, std::size_t count);

  ScanRequest request_;
  std::uint64_t position_ = 0;  // bytes taken into the running values
  std::uint32_t crcRegister_ = 0xFFFFFFFFu;
  std::uint32_t sum_ = 0;
  std::uint8_t carry_[3] = {};  // the last bytes of the previous piece, not yet taken
  std::size_t carryFill_ = 0;
  ScanResult result_;
};

// Scanners over parts of one file, stepped side by side: each data span
// holds count + 3 bytes from its scanner's position, and no scanner may hold
// bytes of an earlier feed.
inline constexpr std::size_t kScanLanes = 8;
void scanTogether(std::span<Scanner* const> scanners, std::span<const std::uint8_t* const> data,
                  std::size_t count);

// Candidates of scans over consecutive parts, in the order to verify them:
// block sizes from the smallest, then whole mode.
ScanResult mergeScans(const std::vector<ScanResult>& parts);

// Detection in one call, for a file held in memory.
ScanResult scanFile(const ScanRequest& request, std::span<const std::uint8_t> file);

}  // namespace checker
