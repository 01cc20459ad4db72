// SPDX-License-Identifier: Apache-2.0
// The sieve: many candidate layouts narrowed down in one sequential pass.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "checker/finding/scanner.h"
#include "checker/judging/verify.h"

namespace checker {

// A layout that a check has already followed up to some block: the blocks
// before it are valid, so a sieve goes on from there.
struct Resumed {
  Params params;
  std::uint64_t block;       // the next block to check
  std::uint32_t startValue;  // the sum of the file's bytes before it
  std::uint32_t imageValue;  // the sum of the image's bytes before it
};

// Narrows many candidates down in one sequential pass over the file. Each
// candidate's blocks are checked as the pass reaches them, from the running
// checksums of the file's prefix: the checksum of a block is the difference
// of the prefix values at its ends (for CRC-32, with the start's value
// shifted over the block's length). A candidate is disproved at its first bad
// block, which for a layout that only fits a run of zeros comes soon after
// the run ends; one that reaches the end, trailer included, is proved.
//
// The pass is settled, and the caller may stop feeding, once no more than
// kFewEnough candidates are left undecided: those are cheaper to verify in
// full, side by side. Its work is bounded: past kSieveEvents block checks it
// gives up, and what is left stays undecided.
inline constexpr std::size_t kFewEnough = 16;
inline constexpr std::uint64_t kSieveEvents = std::uint64_t{1} << 22;

class Sieve {
 public:
  struct Result {
    std::vector<Params> proved;     // valid: every block and the trailer agree
    std::vector<Params> undecided;  // neither proved nor disproved
    bool gaveUp = false;            // the work bound was reached
    // Of the disproved, the one whose first fault came last: the best guess
    // at what an invalid file was meant to be.
    std::optional<Params> furthest;
  };

  // The pass starts at start.position: no candidate checks a field before it.
  Sieve(const std::vector<Params>& candidates, std::uint64_t fileLength,
        const std::vector<Resumed>& resumed = {}, const ScanStart& start = {});
  // The file from the start's position on, in pieces of any size.
  void feed(std::span<const std::uint8_t> data);
  bool settled() const { return gaveUp_ || live_.size() - disproved_ <= kFewEnough; }
  Result finish();

 private:
  struct Live {
    Params params;
    std::uint64_t imageLength;
    std::uint64_t blockCount;
    std::uint32_t fullBlockFactor;  // the method's factor of the block size
    std::uint64_t block = 0;        // the next block to check; blockCount: the trailer
    std::uint64_t blockStart = 0;   // where it starts in the file
    std::uint32_t startValue = 0;   // the prefix value there
    std::uint32_t imageValue = 0;
    bool decided = false;
  };
  std::uint64_t nextEvent(const Live& live) const;
  void follow(const Live& live);
  void check(std::size_t index, std::span<const std::uint8_t, 4> field);
  void advanceTo(std::uint64_t position, std::span<const std::uint8_t> window,
                 std::uint64_t windowStart);

  std::uint64_t fileLength_;
  std::vector<Live> live_;
  std::size_t disproved_ = 0;
  // (position of the next check, candidate), the nearest on top.
  std::vector<std::pair<std::uint64_t, std::size_t>> events_;
  std::uint64_t eventsDone_ = 0;
  bool gaveUp_ = false;
  MethodSet methods_;           // of the candidates
  std::uint64_t position_ = 0;  // the prefix values cover the bytes before it
  MethodValues prefix_{};
  std::vector<std::uint8_t> window_;  // the bytes from position_ on, not yet passed
  Result result_;
  std::uint64_t furthestAt_ = 0;
};

}  // namespace checker
