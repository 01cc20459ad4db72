// SPDX-License-Identifier: Apache-2.0
// Finds the layouts that may suit a file: its ends, a look at its first
// bytes, the scan over all of it (several threads side by side), and the
// sieve that narrows many candidates down in one pass.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <utility>
#include <vector>

#include "checker/finding/detect.h"
#include "checker/judging/verify_file.h"
#include "checker/threads.h"
#include "platform/disk.h"

namespace checker {

inline std::vector<checksum::Method> everyMethod() {
  std::vector<checksum::Method> every;
  for (const checksum::MethodEntry& entry : checksum::methods()) every.push_back(entry.method);
  return every;
}

// The methods and orders to try, from the options and the name's clues.
struct Choices {
  std::vector<checksum::Method> methods = everyMethod();
  std::vector<layout::ByteOrder> orders{layout::ByteOrder::little, layout::ByteOrder::big};
  std::optional<std::uint64_t> blockSize;
};

struct Detection {
  std::vector<Params> toVerify;                      // to verify in full
  std::vector<std::pair<Params, Verdict>> verified;  // of those, verified beside the scan
  std::vector<Params> proved;        // valid, proved by the sieve or the zero run's family
  std::uint64_t provedUnlisted = 0;  // valid besides those, all of larger block sizes
  // The first ones of proved that the zero run's family proved, and the
  // trailer it read: the verdict of such a layout is known without a pass.
  std::size_t provedByZeroRun = 0;
  std::array<std::uint8_t, 4> trailer{};
  std::optional<Params> bestGuess;  // disproved, but furthest along
  std::uint64_t unverified = 0;     // dropped by the scan or left by the sieve
  // Every layout that could verify was proved, disproved or is in toVerify;
  // only then can a file be called INVALID.
  bool complete = true;
};

std::expected<Detection, Failure> findLayouts(platform::DiskFile& file, std::uint64_t length,
                                              const Choices& choices);

// The length of the file's leading run of zero bytes, and its trailer.
struct FileEnds {
  std::uint64_t zeroRun = 0;
  std::array<std::uint8_t, 4> trailer{};
};
std::expected<FileEnds, Failure> readEnds(platform::DiskFile& file, std::uint64_t fileLength);

// The scan for candidate layouts, over the whole file.
std::expected<ScanResult, Failure> scanInParallel(platform::DiskFile& file,
                                                  const ScanRequest& request, unsigned threads);

// The scan, with layouts known before it (found in the file's first bytes)
// verified in full in the same reads: the file is then read once, not twice.
struct ScanAndVerdicts {
  ScanResult scan;
  std::vector<Verdict> verdicts;  // one per layout given, in its order
};
std::expected<ScanAndVerdicts, Failure> scanAndVerify(platform::DiskFile& file,
                                                      const ScanRequest& request, unsigned threads,
                                                      const std::vector<Params>& alongside);

// The candidates narrowed down in one sequential pass (see Sieve), from
// start.position on.
std::expected<Sieve::Result, Failure> sieveFile(platform::DiskFile& file, std::uint64_t fileLength,
                                                const std::vector<Params>& candidates,
                                                const std::vector<Resumed>& resumed = {},
                                                const ScanStart& start = {});

}  // namespace checker
