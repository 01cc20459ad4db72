// SPDX-License-Identifier: Apache-2.0
// A layout verified over a whole file: every block and the trailer, read by
// several threads side by side.
#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "checker/judging/verify.h"
#include "checker/threads.h"
#include "platform/disk.h"

namespace checker {

struct Verdict {
  Faults faults;
  std::uint32_t trailer = 0;  // as stored
  std::uint64_t imageLength = 0, blockCount = 0;
  bool operator==(const Verdict&) const = default;
};

// Every block and the trailer, for parameters that suit the file's length.
// With a sink, one thread reads the file in order and hands it the image.
std::expected<Verdict, Failure> verifyInParallel(platform::DiskFile& file, const Params& params,
                                                 std::uint64_t fileLength, unsigned threads,
                                                 const ImageSink& sink = {});

// The same until faultLimit faults are found, by all threads together: a
// verdict with fewer faults is the full one, one with more was cut short
// (its trailer not judged).
std::expected<Verdict, Failure> verifyUpTo(platform::DiskFile& file, const Params& params,
                                           std::uint64_t fileLength, unsigned threads,
                                           std::uint64_t faultLimit);

// Where the first block at or after the offset starts; the body's end if none.
std::uint64_t blockStartFrom(const Params& params, std::uint64_t fileLength, std::uint64_t offset);

// What parts of a body found, added up in file order: any cut into parts
// gives the same faults and image value.
class BodyTally {
 public:
  explicit BodyTally(checksum::Method method) : method_(method) {}
  void add(const BodyVerifier& part) {
    faults_.addAll(part.faults());
    image_ = checksum::combine(method_, image_, part.imageValue(), part.imageBytes());
  }
  const Faults& faults() const { return faults_; }
  std::uint32_t imageValue() const { return image_; }

 private:
  checksum::Method method_;
  Faults faults_;
  std::uint32_t image_ = 0;
};

// The verdict of the parts of a body, in order, and the trailer; past the
// fault limit, where parts stopped early and give no image value, without it.
std::expected<Verdict, Failure> verdictOf(platform::DiskFile& file, const Params& params,
                                          std::uint64_t fileLength,
                                          const std::vector<const BodyVerifier*>& parts,
                                          std::uint64_t faultLimit = UINT64_MAX);
std::expected<Verdict, Failure> verdictOf(platform::DiskFile& file, const Params& params,
                                          std::uint64_t fileLength, const BodyTally& tally,
                                          std::uint64_t faultLimit = UINT64_MAX);

}  // namespace checker
