// SPDX-License-Identifier: Apache-2.0
// Finds the block size of an upgrade file in one sequential pass. Block size
// B puts the checksum of the first B bytes right after them, and whole mode
// puts the checksum of all but the last 4 bytes at the end. So the scanner
// keeps the running checksum of the first k bytes and compares it with the 4
// bytes that follow, for every k; the few positions that agree, and whose
// block size suits the file's length, are the candidates to verify in full.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "checker/judging/verify.h"

namespace checker {

// The candidates a scan keeps, over all its parts. Real files give a
// handful. A run of zero bytes at the file's start would make sum32 agree at
// every position in it, twice (a zero field reads the same in both orders),
// so those positions are not scanned: see ZeroRunFamily. Whole-mode
// candidates are always kept, beside these.
inline constexpr std::size_t kCandidatesKept = std::size_t{1} << 16;
// The sum32 agreements kept that decide layouts of the leading zero run.
inline constexpr std::size_t kZeroRunHitsKept = 1024;

// The methods of a scan, and their running values, by the table's index.
using MethodSet = std::bitset<checksum::kMethodCount>;
using MethodValues = std::array<std::uint32_t, checksum::kMethodCount>;
inline bool asks(const MethodSet& methods, checksum::Method method) {
  return methods.test(checksum::indexOf(method));
}

struct ScanRequest {
  std::uint64_t fileLength;
  MethodSet methods = MethodSet{}.set();
  bool little = true, big = true;
  // The bytes of the file's leading run of zeros. Positions whose field lies
  // wholly in it are not scanned.
  std::uint64_t zeroRun = 0;
  // This scanner's share of kCandidatesKept and kZeroRunHitsKept.
  std::size_t candidatesKept = kCandidatesKept;
  std::size_t zeroRunHitsKept = kZeroRunHitsKept;
};

// A sum32 agreement at a position just past the leading zero run, where the
// first block that reaches past the run has its field for some block sizes.
struct ZeroRunHit {
  std::uint64_t position;
  layout::ByteOrder order;
  std::uint32_t value;  // the sum of the bytes before it, which the field holds
  bool operator==(const ZeroRunHit&) const = default;
};

struct ScanResult {
  std::vector<Params> candidates;       // in the order found: smaller block sizes first
  std::uint64_t dropped = 0;            // candidates past the share kept
  std::vector<ZeroRunHit> zeroRunHits;  // in the order found
  std::uint64_t zeroRunHitsDropped = 0;
  bool operator==(const ScanResult&) const = default;
};

// The bound that every list of finds keeps: a candidate is kept while fewer
// than `kept` are (a whole-mode one always), a hit likewise; the rest are
// counted as dropped.
void keepCandidate(ScanResult& found, const Params& candidate, std::size_t kept);
void keepHit(ScanResult& found, const ZeroRunHit& hit, std::size_t kept);
// The finds of a later part after those before, within the same bounds.
void keepAfter(ScanResult& found, const ScanResult& part, std::size_t candidatesKept,
               std::size_t hitsKept);

// Where the scan of a file starts: past the positions whose field lies in
// the leading zero run, though never past the whole-mode field.
std::uint64_t scanBegin(const ScanRequest& request);
// The value of n zero bytes, of one method and of every one.
std::uint32_t valueOfZeros(const checksum::MethodEntry& method, std::uint64_t n);
MethodValues valuesOfZeros(std::uint64_t n);
// The values of the set's methods continued over the bytes, with the fast
// kernels; the others stay as they are.
MethodValues valuesAfter(MethodValues values, const MethodSet& methods,
                         std::span<const std::uint8_t> bytes);

// Where a scan starts: the position, and the running values of the bytes
// before it, so that parts of one file can be scanned side by side.
struct ScanStart {
  std::uint64_t position = 0;
  MethodValues values{};
};

class Scanner;
void scanTogether(std::span<Scanner* const> scanners, std::span<const std::uint8_t* const> data,
                  std::size_t count);

class Scanner {
 public:
  explicit Scanner(const ScanRequest& request, const ScanStart& start = {});
  void feed(std::span<const std::uint8_t> data);
  ScanResult finish();
  // What it found so far, in the order found.
  const ScanResult& found() const { return result_; }
  std::uint64_t position() const { return position_; }

 private:
  void test(std::uint64_t position, std::uint32_t field);
  void add(checksum::Method method, layout::ByteOrder order, std::uint64_t blockSize);
  bool decidesZeroRun(std::uint64_t position) const;
  void scan(std::span<const std::uint8_t> data);
  template <std::size_t kLanes, unsigned kMethods>
  static void scanLanes(Scanner* const* lanes, const std::uint8_t* const* data, std::size_t count);
  template <std::size_t kLanes, unsigned kMethods = (1u << checksum::kMethodCount) - 1>
  static void scanLanesFor(unsigned methods, Scanner* const* lanes, const std::uint8_t* const* data,
                           std::size_t count);
  template <std::size_t kLanes>
  static void scanLanes(Scanner* const* lanes, const std::uint8_t* const* data, std::size_t count);
  static void scanWideLanes(Scanner* const* lanes, const std::uint8_t* const* data,
                            std::size_t count);
  friend void scanTogether(std::span<Scanner* const> scanners,
                           std::span<const std::uint8_t* const> data, std::size_t count);

  ScanRequest request_;
  std::uint64_t position_ = 0;  // bytes taken into the running values
  MethodValues values_{};       // of the bytes before position_
  std::uint8_t carry_[3] = {};  // the last bytes of the previous piece, not yet taken
  std::size_t carryFill_ = 0;
  ScanResult result_;
};

// Scanners over parts of one file, stepped side by side: each data span
// holds count + 3 bytes from its scanner's position, and no scanner may hold
// bytes of an earlier feed. Groups of kScanLanes take the wide scan where
// the CPU has it.
inline constexpr std::size_t kScanLanes = 32;
void scanTogether(std::span<Scanner* const> scanners, std::span<const std::uint8_t* const> data,
                  std::size_t count);

// The order in which layouts are verified and reported: block sizes from the
// smallest, then whole mode.
bool reportedBefore(const Params& a, const Params& b);

// Candidates of scans over consecutive parts, in that order, with those of
// the unscanned zero run.
ScanResult mergeScans(const std::vector<ScanResult>& parts, const ScanRequest& request = {0});

// Detection in one call, for a file held in memory; the request's zero run
// is measured here.
ScanResult scanFile(ScanRequest request, std::span<const std::uint8_t> file);

}  // namespace checker
