// SPDX-License-Identifier: Apache-2.0
#include "checker/judging/verify_file.h"

#include <atomic>
#include <functional>

namespace checker {

// Rounds the offset up to a multiple of the stride, a block plus its checksum. With blockSize 1024
// and 4-byte checksums the stride is 1028: offset 1 gives 1028, 1028 stays, 1029 gives 2056. The
// file must be at least one checksum long, or bodyEnd wraps.
std::uint64_t blockStartFrom(const Params& params, std::uint64_t fileLength, std::uint64_t offset) {
  const std::uint64_t stride = params.blockSize + layout::kChecksumSize;
  const std::uint64_t bodyEnd = fileLength - layout::kChecksumSize;
  return std::min(bodyEnd, (offset + stride - 1) / stride * stride);
}

std::expected<Verdict, Failure> verdictOf(platform::DiskFile& file, const Params& params,
                                          std::uint64_t fileLength,
                                          const std::vector<const BodyVerifier*>& parts,
                                          std::uint64_t faultLimit) {
  BodyTally tally(params.method);
  for (const BodyVerifier* part : parts) tally.add(*part);
  return verdictOf(file, params, fileLength, tally, faultLimit);
}

std::expected<Verdict, Failure> verdictOf(platform::DiskFile& file, const Params& params,
                                          std::uint64_t fileLength, const BodyTally& tally,
                                          std::uint64_t faultLimit) {
  Verdict verdict;
  verdict.imageLength = layout::imageLengthOf(fileLength, params.blockSize).value_or(0);
  verdict.blockCount = layout::blockCount(verdict.imageLength, params.blockSize);
  verdict.faults = tally.faults();
  if (verdict.faults.total >= faultLimit) return verdict;
  std::uint8_t field[4];
  if (auto read = readExactly(file, fileLength - layout::kChecksumSize, field); !read) {
    return std::unexpected(read.error());
  }
  verdict.trailer = judgeTrailer(params, field, fileLength, tally.imageValue(), verdict.faults);
  return verdict;
}

namespace {

std::expected<Verdict, Failure> verifyBody(platform::DiskFile& file, const Params& params,
                                           std::uint64_t fileLength, unsigned threads,
                                           const ImageSink& sink, std::uint64_t faultLimit) {
  const std::uint64_t imageLength = layout::imageLengthOf(fileLength, params.blockSize).value_or(0);
  if (sink) threads = 1;  // the image goes out in order
  const std::vector<FileRange> ranges = splitBody(params, imageLength, threads);
  std::vector<BodyVerifier> parts;
  for (const FileRange& range : ranges) parts.emplace_back(params, imageLength, range);
  // The faults that all threads have found: past the limit, they stop.
  std::atomic<std::uint64_t> faultsFound = 0;
  // What each part has already added to faultsFound; slot i is touched only by the thread that
  // reads part i.
  std::vector<std::uint64_t> counted(parts.size(), 0);
  auto stopAt = [&](unsigned i) -> std::function<bool()> {
    if (faultLimit == UINT64_MAX) return {};
    // Adds only the part's new faults. With limit 10, a part going from 3 to 5 while the total is
    // 8 adds 2, sees 10 and stops.
    return [&, i] {
      const std::uint64_t now = parts[i].faults().total;
      std::uint64_t found = faultsFound.load();
      if (now != counted[i]) found = faultsFound.fetch_add(now - counted[i]) + now - counted[i];
      counted[i] = now;
      return found >= faultLimit;
    };
  };
  if (auto read =
          inParallel(threads,
                     [&](unsigned i) {
                       const platform::DiskFilePtr own = ownHandle(file, threads);
                       return readRange(
                           own ? *own : file, ranges[i],
                           [&](std::span<const std::uint8_t> piece) { parts[i].feed(piece, sink); },
                           stopAt(i));
                     });
      !read) {
    return std::unexpected(read.error());
  }
  std::vector<const BodyVerifier*> pointers;
  for (const BodyVerifier& part : parts) pointers.push_back(&part);
  return verdictOf(file, params, fileLength, pointers, faultLimit);
}

}  // namespace

std::expected<Verdict, Failure> verifyInParallel(platform::DiskFile& file, const Params& params,
                                                 std::uint64_t fileLength, unsigned threads,
                                                 const ImageSink& sink) {
  return verifyBody(file, params, fileLength, threads, sink, UINT64_MAX);
}

std::expected<Verdict, Failure> verifyUpTo(platform::DiskFile& file, const Params& params,
                                           std::uint64_t fileLength, unsigned threads,
                                           std::uint64_t faultLimit) {
  return verifyBody(file, params, fileLength, threads, {}, faultLimit);
}

}  // namespace checker
