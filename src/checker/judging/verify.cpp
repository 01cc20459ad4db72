// SPDX-License-Identifier: Apache-2.0
#include "checker/judging/verify.h"

#include <algorithm>

namespace checker {

std::vector<FileRange> splitBody(const Params& params, std::uint64_t imageLength, unsigned parts) {
  std::vector<FileRange> ranges;
  if (params.blockSize == 0) {
    for (unsigned i = 0; i < parts; ++i) {
      // Neighbours share an edge, so nothing is skipped: 10 bytes in 3 parts give 0-3, 3-6 and
      // 6-10.
      ranges.push_back({imageLength * i / parts, imageLength * (i + 1) / parts});
    }
    return ranges;
  }
  const std::uint64_t blocks = layout::blockCount(imageLength, params.blockSize);
  const std::uint64_t bodyEnd =
      layout::fileLength(imageLength, params.blockSize) - layout::kChecksumSize;
  // The index one past the last block has no layout entry, so it maps to the trailer's start.
  auto startOf = [&](std::uint64_t block) {
    return block == blocks ? bodyEnd
                           : layout::blockAt(imageLength, params.blockSize, block).fileOffset;
  };
  for (unsigned i = 0; i < parts; ++i) {
    ranges.push_back({startOf(blocks * i / parts), startOf(blocks * (i + 1) / parts)});
  }
  return ranges;
}

BodyVerifier::BodyVerifier(const Params& params, std::uint64_t imageLength, const FileRange& range)
    : params_(params),
      imageLength_(imageLength),
      blockCount_(layout::blockCount(imageLength, params.blockSize)),
      end_(range.end),
      offset_(range.begin),
      image_(params.method, params.blockSize) {
  if (params.blockSize == 0) {
    dataLeft_ = range.end - range.begin;
    return;
  }
  // Stored blocks are a field longer than their data: with size 1024, offset 2056 is block 2.
  block_ = range.begin / (params.blockSize + layout::kChecksumSize);
  startBlock();
}

void BodyVerifier::startBlock() {
  blockValue_ = 0;
  fieldFill_ = 0;
  dataLeft_ =
      block_ < blockCount_ ? layout::blockAt(imageLength_, params_.blockSize, block_).length : 0;
}

void BodyVerifier::checkField() {
  const std::uint32_t stored = layout::storedChecksum(field_, params_.order);
  // The field has been consumed by now, so its start lies behind offset_.
  const std::uint64_t fieldOffset = offset_ - layout::kChecksumSize;
  if (stored != blockValue_) {
    faults_.add({FaultKind::block, block_, fieldOffset, stored, blockValue_});
  }
  // Passes on the computed value, so a damaged field adds no error here; block_ must still name
  // this block.
  image_.addBlock(blockValue_, layout::blockAt(imageLength_, params_.blockSize, block_).length);
  ++block_;
  startBlock();
}

void BodyVerifier::feed(std::span<const std::uint8_t> data, const ImageSink& sink) {
  data = data.first(static_cast<std::size_t>(std::min<std::uint64_t>(data.size(), end_ - offset_)));
  while (!data.empty()) {
    if (dataLeft_ != 0) {
      const std::size_t n =
          static_cast<std::size_t>(std::min<std::uint64_t>(dataLeft_, data.size()));
      auto piece = data.first(n);
      if (params_.blockSize != 0)
        blockValue_ = checksum::update(params_.method, blockValue_, piece);
      image_.addData(piece);
      if (sink) sink(piece);
      imageBytes_ += n;
      dataLeft_ -= n;
      offset_ += n;
      data = data.subspan(n);
      continue;
    }
    // Taken singly because a field may straddle two pieces.
    field_[fieldFill_++] = data.front();
    ++offset_;
    data = data.subspan(1);
    if (fieldFill_ == layout::kChecksumSize) checkField();
  }
}

// The stored value is returned even when it mismatches.
std::uint32_t judgeTrailer(const Params& params, std::span<const std::uint8_t, 4> field,
                           std::uint64_t fileLength, std::uint32_t imageValue, Faults& faults) {
  const std::uint32_t stored = layout::storedChecksum(field, params.order);
  if (stored != imageValue) {
    faults.add({FaultKind::trailer, 0, fileLength - layout::kChecksumSize, stored, imageValue});
  }
  return stored;
}

}  // namespace checker
