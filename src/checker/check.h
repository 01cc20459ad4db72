// SPDX-License-Identifier: Apache-2.0
// Checks one upgrade file: finds the parameters that were not given, judges
// the file under them, and streams the image it carries to a comparison or
// an extraction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "checker/judging/verify.h"
#include "platform/disk.h"
#include "platform/failure.h"

namespace checker {

// --extract to standard output.
inline constexpr const char* kStandardOutputName = "-";

// What the user gave; everything left out is found out.
struct CheckOptions {
  std::optional<checksum::Method> method;
  std::optional<layout::ByteOrder> order;
  std::optional<std::uint64_t> blockSize;  // 0: whole mode
  std::optional<std::string> image;        // compare the body with this file
  std::optional<std::string> extract;      // write the image here, or to standard output
};

struct ImageComparison {
  std::string name;
  std::uint64_t length = 0;
  std::optional<std::uint64_t> firstDifference;  // none: the same bytes
};

// Layouts listed beside the one reported; the rest are counted.
inline constexpr std::size_t kLayoutsListed = 16;

struct FileReport {
  std::string file;
  // The file could not be checked, or its layout could not be told: status 2.
  std::optional<platform::Failure> failure;

  // Otherwise: the parameters found, or the best guess for an invalid file.
  bool found = false;  // some layout suits the file
  Params params;
  std::uint64_t fileLength = 0;
  std::uint64_t imageLength = 0;
  std::uint64_t blockCount = 0;
  std::string tag;                     // the trailer's bytes
  std::optional<std::string> nameTag;  // the tag in the file's name
  Faults faults;
  // Other layouts under which the file was verified valid: the first ones,
  // and how many in all.
  std::vector<Params> alsoValid;
  std::uint64_t alsoValidCount = 0;
  std::uint64_t unverified = 0;  // candidate layouts that were not verified
  std::optional<ImageComparison> image;
  std::optional<std::string> extractedTo;
  // For a file that no layout suits: the options of -t, -e and -s that were
  // not given, which would show each fault.
  std::vector<std::string> notGiven;

  bool ok() const { return !failure && found && faults.total == 0; }
};

// 0 for a valid file, 1 for an invalid one, 2 for one that could not be
// checked; a run's status is the highest of its files'.
inline int exitStatus(const FileReport& report) {
  if (report.failure) return 2;
  return report.ok() ? 0 : 1;
}

// inputs: every file of the run, which an extraction must not replace.
FileReport checkFile(platform::Disk& disk, const std::string& file, const CheckOptions& options,
                     const std::vector<std::string>& inputs);

}  // namespace checker
