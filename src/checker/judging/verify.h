// SPDX-License-Identifier: Apache-2.0
// Checks the body of an upgrade file of known parameters as its bytes stream
// past, in pieces of any size. Pure: the caller reads the file.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "checksum/checksum.h"
#include "layout/layout.h"

namespace checker {

// The layout a file is checked under, by the checker's name for it.
using Params = layout::Layout;

enum class FaultKind { block, trailer, length, tag, image };

struct Fault {
  FaultKind kind;
  std::uint64_t block = 0;   // for a block fault
  std::uint64_t offset = 0;  // in the upgrade file; for an image fault, in the image
  std::uint32_t stored = 0;  // values as numbers; shown as their stored bytes
  std::uint32_t computed = 0;
  bool operator==(const Fault&) const = default;
};

// The first faults in file order, and how many there were in all.
inline constexpr std::size_t kFaultsKept = 10;
struct Faults {
  std::vector<Fault> first;
  std::uint64_t total = 0;
  void add(const Fault& fault) {
    if (first.size() < kFaultsKept) first.push_back(fault);
    ++total;
  }
  // Another part's faults, after these.
  void addAll(const Faults& other) {
    for (const Fault& fault : other.first) add(fault);
    total += other.unlisted();
  }
  // The faults counted but not kept.
  std::uint64_t unlisted() const { return total - first.size(); }
  bool operator==(const Faults&) const = default;
};

// Receives the image's bytes, without the checksums, in order.
using ImageSink = std::function<void(std::span<const std::uint8_t>)>;

// A part of the body, as offsets in the file. In block mode it starts and ends
// where a block starts, or at the trailer; in whole mode it is any part of the
// image. The trailer is never in it.
struct FileRange {
  std::uint64_t begin = 0, end = 0;
};

// The parts of the body that threads verify side by side: block mode splits
// between blocks, whole mode anywhere. Together they cover the whole body.
std::vector<FileRange> splitBody(const Params& params, std::uint64_t imageLength, unsigned parts);

class BodyVerifier {
 public:
  BodyVerifier(const Params& params, std::uint64_t imageLength, const FileRange& range);

  // The bytes of the range, in order, in pieces of any size; bytes past its
  // end are not taken.
  void feed(std::span<const std::uint8_t> data, const ImageSink& sink = {});
  const Faults& faults() const { return faults_; }
  // The checksum and length of the image bytes in the range so far.
  std::uint32_t imageValue() const { return image_.value(); }
  std::uint64_t imageBytes() const { return imageBytes_; }

 private:
  void startBlock();
  void checkField();

  Params params_;
  std::uint64_t imageLength_;
  std::uint64_t blockCount_;
  std::uint64_t end_ = 0;
  std::uint64_t offset_ = 0;  // in the file
  std::uint64_t block_ = 0;   // the block being read
  std::uint64_t dataLeft_ = 0;
  std::uint32_t blockValue_ = 0;
  checksum::ImageChecksum image_;
  std::uint64_t imageBytes_ = 0;
  std::uint8_t field_[4] = {};
  std::size_t fieldFill_ = 0;
  Faults faults_;
};

// The one place where the trailer is judged: its 4 bytes, at the end of the
// file, against the checksum of the whole image. Gives the stored value.
std::uint32_t judgeTrailer(const Params& params, std::span<const std::uint8_t, 4> field,
                           std::uint64_t fileLength, std::uint32_t imageValue, Faults& faults);

}  // namespace checker
