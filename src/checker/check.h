// Checks one upgrade file on disk: finds the parameters that were not given,
// verifies the file, and compares or extracts the image it carries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "checker/verify.h"

namespace checker {

// What the user gave; everything left out is found out.
struct CheckOptions {
  std::optional<checksum::Method> method;
  std::optional<layout::ByteOrder> order;
  std::optional<std::uint64_t> blockSize;  // 0: whole mode
  std::optional<std::string> image;        // compare the body with this file
  std::optional<std::string> extract;      // write the image here
};

struct ImageComparison {
  std::string name;
  std::uint64_t length = 0;
  std::optional<std::uint64_t> firstDifference;  // none: the same bytes
};

struct FileReport {
  std::string file;
  // The file could not be checked at all: status 2.
  std::optional<std::string> error;

  // Otherwise: the parameters found, or the best guess for an invalid file.
  bool found = false;  // some layout suits the file
  Params params;
  std::uint64_t fileLength = 0;
  std::uint64_t imageLength = 0;
  std::uint64_t blockCount = 0;
  std::string tag;                     // the trailer's bytes
  std::optional<std::string> nameTag;  // the tag in the file's name
  Faults faults;
  std::vector<Params> alsoVerifies;  // other layouts under which the file is valid
  std::uint64_t moreCandidates = 0;  // candidates that were not verified
  std::optional<ImageComparison> image;
  std::optional<std::string> extractedTo;

  bool ok() const { return !error && found && faults.total == 0; }
};

FileReport checkFile(const std::string& file, const CheckOptions& options,
                     const std::vector<std::string>& inputs);

}  // namespace checker
