/*
 * Checks a file's bytes, fed in order, against the checksums stored among them. feed alternates
 * between image data, counted down in dataLeft_, and a checksum field gathered in field_; a full
 * field goes to checkField, which records any fault and lets startBlock set up the next block. The
 * trailer is the last field and is compared with the value of the image.
 */
#include "checker/verify.h"

#include <algorithm>

namespace checker {
namespace {

// As in the writer: below this block size one more kernel run over the data
// costs less than one CRC combination per block.
constexpr std::uint64_t kCombineFromBlockSize = 512;

}  // namespace

Verifier::Verifier(const Params& params, std::uint64_t fileLength)
    : Verifier(params, fileLength, {0, fileLength}) {}

Verifier::Verifier(const Params& params, std::uint64_t fileLength, const FileRange& range)
    : params_(params),
      imageLength_(layout::imageLengthOf(fileLength, params.blockSize).value_or(0)),
      blockCount_(layout::blockCount(imageLength_, params.blockSize)),
      combine_(params.blockSize != 0 && (params.method == checksum::Method::sum32 ||
                                         params.blockSize >= kCombineFromBlockSize)),
      fullBlockFactor_(params.method == checksum::Method::crc32 && params.blockSize != 0
                           ? checksum::crc32LengthFactor(params.blockSize)
                           : 0),
      end_(range.end),
      offset_(range.begin) {
  // A range must begin at the start of a block: with blocks of 1000 and 4-byte fields, offset 2008
  // gives block 2.
  if (params.blockSize != 0) block_ = range.begin / (params.blockSize + layout::kChecksumSize);
  startBlock();
  // Replaces the full length set by startBlock with the part of the image inside the range.
  if (params.blockSize == 0) dataLeft_ = std::min(imageLength_, range.end) - range.begin;
}

void Verifier::startBlock() {
  blockValue_ = 0;
  fieldFill_ = 0;
  if (params_.blockSize == 0) {
    dataLeft_ = imageLength_;  // then the trailer
  } else if (block_ < blockCount_) {
    dataLeft_ = layout::blockAt(imageLength_, params_.blockSize, block_).length;
  } else {
    dataLeft_ = 0;  // the trailer
  }
}

void Verifier::checkField() {
  const std::uint32_t stored = layout::storedChecksum(field_, params_.order);
  const std::uint64_t fieldOffset = offset_ - layout::kChecksumSize;
  const bool trailer = params_.blockSize == 0 || block_ == blockCount_;
  if (trailer) {
    trailer_ = stored;
    if (stored != imageValue_) {
      faults_.add({FaultKind::trailer, 0, fieldOffset, stored, imageValue_});
    }
    // No new block starts after the trailer, so fieldFill_ stays full and no further byte may be
    // fed.
    return;
  }
  if (stored != blockValue_)
    faults_.add({FaultKind::block, block_, fieldOffset, stored, blockValue_});
  if (combine_) {
    const std::uint64_t length = layout::blockAt(imageLength_, params_.blockSize, block_).length;
    // The prepared factor fits full blocks only: an image of 2500 in blocks of 1000 ends with one
    // of 500, which takes the general way.
    if (params_.method == checksum::Method::crc32 && length == params_.blockSize) {
      imageValue_ = checksum::crc32Combine(imageValue_, blockValue_, fullBlockFactor_);
    } else {
      imageValue_ = checksum::combine(params_.method, imageValue_, blockValue_, length);
    }
  }
  ++block_;
  startBlock();
}

// Calls may cut the data anywhere, even inside a field. The sink gets image bytes without the
// fields, before their checksum has been compared.
void Verifier::feed(std::span<const std::uint8_t> data, const ImageSink& sink) {
  data = data.first(static_cast<std::size_t>(std::min<std::uint64_t>(data.size(), end_ - offset_)));
  while (!data.empty()) {
    if (dataLeft_ != 0) {
      const std::size_t n =
          static_cast<std::size_t>(std::min<std::uint64_t>(dataLeft_, data.size()));
      auto piece = data.first(n);
      if (params_.blockSize == 0) {
        imageValue_ = checksum::update(params_.method, imageValue_, piece);
      } else {
        blockValue_ = checksum::update(params_.method, blockValue_, piece);
        if (!combine_) imageValue_ = checksum::update(params_.method, imageValue_, piece);
      }
      if (sink) sink(piece);
      imageBytes_ += n;
      dataLeft_ -= n;
      offset_ += n;
      data = data.subspan(n);
      continue;
    }
    field_[fieldFill_++] = data.front();
    ++offset_;
    data = data.subspan(1);
    if (fieldFill_ == layout::kChecksumSize) checkField();
  }
}

}  // namespace checker
