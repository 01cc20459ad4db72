// SPDX-License-Identifier: Apache-2.0
#include "checker/finding/find.h"

#include <algorithm>
#include <functional>
#include <utility>

namespace checker {
namespace {

using checksum::Method;
using layout::ByteOrder;
using platform::DiskFile;

// A thread's part of the scan is read a segment at a time into one buffer,
// which its kScanLanes lanes then scan side by side: each lane's running
// values at its start come from the fast kernels over the lanes before it,
// while the segment is still in the cache.
// Lanes 16 KiB apart would meet in the same sets of the L1 cache; 192
// bytes more spread them over its sets.
constexpr std::size_t kSegmentSize = kScanLanes * ((std::size_t{16} << 10) + 192);

using ScanState = MethodValues;

// A layout verified beside the scan: its blocks that start in this thread's
// part, fed from the scan's segments and then from the bytes up to the next
// part's first block.
struct Alongside {
  BodyVerifier verifier;
  std::uint64_t fedTo, end;
  void feed(std::span<const std::uint8_t> bytes, std::uint64_t at) {
    const std::uint64_t from = std::max(fedTo, at), to = std::min(end, at + bytes.size());
    if (from >= to) return;
    verifier.feed(
        bytes.subspan(static_cast<std::size_t>(from - at), static_cast<std::size_t>(to - from)));
    fedTo = to;
  }
};

// The lanes of the segments of a part: a segment of kSegmentSize positions
// at a time, cut into kScanLanes lanes of one length, the last one longer.
std::size_t segmentAt(const FileRange& range, std::uint64_t begin) {
  return static_cast<std::size_t>(std::min<std::uint64_t>(kSegmentSize, range.end - begin));
}
std::size_t laneLength(std::size_t positions, std::size_t lane) {
  const std::size_t length = positions / kScanLanes;
  return lane + 1 == kScanLanes ? positions - lane * length : length;
}

// Values after more bytes whose own values are known; the factors of the
// last length are kept, since nearly all lanes have one length.
class Continuation {
 public:
  explicit Continuation(const ScanRequest& request) : request_(request) {}
  ScanState after(const ScanState& start, const ScanState& piece, std::uint64_t length) {
    const bool sameLength = length == length_;
    length_ = length;
    ScanState end = start;
    for (std::size_t m = 0; m < checksum::kMethodCount; ++m) {
      if (!request_.methods.test(m)) continue;
      const checksum::MethodEntry& method = checksum::kMethodTable[m];
      if (!sameLength) factors_[m] = method.lengthFactor(length);
      end[m] = method.combine(start[m], piece[m], factors_[m]);
    }
    return end;
  }

 private:
  const ScanRequest& request_;
  std::uint64_t length_ = UINT64_MAX;
  MethodValues factors_{};
};

// The values of each lane of a part, on their own, with the fast kernels:
// of the first kMostLanesKept lanes, which bounds their memory, and of the
// bytes after them together, from where those lanes end.
constexpr std::size_t kMostLanesKept = std::size_t{1} << 12;

struct PartLanes {
  std::vector<ScanState> lanes;
  std::uint64_t restFrom = 0;
  ScanState rest;
};

Outcome laneValues(platform::DiskFile& file, const ScanRequest& request, const FileRange& range,
                   PartLanes& values) {
  platform::PageBuffer memory(kSegmentSize);
  if (!memory.allocated()) return std::unexpected(failureOf(FailureKind::outOfMemory));
  values.restFrom = range.end;
  for (std::uint64_t begin = range.begin; begin < range.end;) {
    const std::size_t positions = segmentAt(range, begin);
    auto segment = memory.span().first(positions);
    if (auto read = readExactly(file, begin, segment); !read) return read;
    if (values.lanes.size() < kMostLanesKept) {
      for (std::size_t l = 0, at = 0; l < kScanLanes; at += laneLength(positions, l), ++l) {
        values.lanes.push_back(
            valuesAfter({}, request.methods, segment.subspan(at, laneLength(positions, l))));
      }
    } else {
      if (values.restFrom == range.end) values.restFrom = begin;
      values.rest = valuesAfter(values.rest, request.methods, segment);
    }
    begin += positions;
  }
  return {};
}

// The lanes of a thread's part, a segment at a time, from the values of the
// bytes before; with the lanes' own values when a pass before took them.
// The vectors are kept from segment to segment: a run allocates per part,
// not per segment.
class LaneScan {
 public:
  LaneScan(const ScanRequest& request, ScanState state, const std::vector<ScanState>& lanesBefore)
      : request_(request), continuation_(request), state_(state), lanesBefore_(lanesBefore) {
    scanners_.reserve(kScanLanes);
  }

  // The positions [begin, begin + positions); the segment holds the last
  // field's 3 bytes more.
  void scan(std::span<const std::uint8_t> segment, std::uint64_t begin, std::size_t positions,
            ScanResult& found) {
    startLanes(segment, begin, positions, shareLeft(found));
    // The lanes step together for the length they share; the last one, which
    // may be longer, takes the rest alone.
    const std::size_t shared = laneLength(positions, 0);
    scanTogether(lanes_, data_, shared);
    const std::size_t rest = positions - kScanLanes * shared;
    if (rest != 0) {
      const std::uint8_t* tail = data_.back() + shared;
      scanTogether({&lanes_.back(), 1}, {&tail, 1}, rest);
    }
    for (const Scanner& scanner : scanners_)
      keepAfter(found, scanner.found(), request_.candidatesKept, request_.zeroRunHitsKept);
  }

 private:
  // The lanes share what is left of the thread's share, so that data that
  // agrees everywhere cannot hold more than it at once.
  ScanRequest shareLeft(const ScanResult& found) const {
    ScanRequest share = request_;
    share.candidatesKept =
        (request_.candidatesKept - std::min(found.candidates.size(), request_.candidatesKept)) /
        kScanLanes;
    share.zeroRunHitsKept =
        (request_.zeroRunHitsKept - std::min(found.zeroRunHits.size(), request_.zeroRunHitsKept)) /
        kScanLanes;
    return share;
  }

  // A scanner per lane, each from the running values at its start.
  void startLanes(std::span<const std::uint8_t> segment, std::uint64_t begin, std::size_t positions,
                  const ScanRequest& share) {
    scanners_.clear();
    lanes_.clear();
    data_.clear();
    for (std::size_t l = 0, at = 0; l < kScanLanes; at += laneLength(positions, l), ++l) {
      const std::size_t length = laneLength(positions, l);
      scanners_.emplace_back(share, ScanStart{begin + at, state_});
      state_ = laneIndex_ < lanesBefore_.size()
                   ? continuation_.after(state_, lanesBefore_[laneIndex_++], length)
                   : valuesAfter(state_, request_.methods, segment.subspan(at, length));
      data_.push_back(segment.data() + at);
    }
    for (Scanner& scanner : scanners_) lanes_.push_back(&scanner);
  }

  const ScanRequest& request_;
  Continuation continuation_;
  ScanState state_;
  const std::vector<ScanState>& lanesBefore_;
  std::size_t laneIndex_ = 0;
  std::vector<Scanner> scanners_;
  std::vector<Scanner*> lanes_;
  std::vector<const std::uint8_t*> data_;
};

// Each layout verified beside the scan fed from the file, from where it was
// fed to up to `to`.
Outcome feedFromFile(platform::DiskFile& file, std::vector<Alongside>& alongside,
                     const std::function<std::uint64_t(const Alongside&)>& to) {
  for (Alongside& layout : alongside) {
    auto fed =
        readRange(file, {layout.fedTo, to(layout)},
                  [&](std::span<const std::uint8_t> piece) { layout.feed(piece, layout.fedTo); });
    if (!fed) return fed;
  }
  return {};
}

// The positions [range.begin, range.end), and the layouts beside the scan
// fed the same segments.
Outcome scanRange(platform::DiskFile& file, const ScanRequest& request, const FileRange& range,
                  ScanState state, const std::vector<ScanState>& lanesBefore, ScanResult& found,
                  std::vector<Alongside>& alongside) {
  // Bytes before the part that the scan skipped (a leading run of zeros).
  auto toPart = [&](const Alongside& layout) { return std::min(layout.end, range.begin); };
  if (auto before = feedFromFile(file, alongside, toPart); !before) return before;
  platform::PageBuffer memory(kSegmentSize + 3);
  if (!memory.allocated()) return std::unexpected(failureOf(FailureKind::outOfMemory));
  LaneScan lanes(request, state, lanesBefore);
  for (std::uint64_t begin = range.begin; begin < range.end;) {
    const std::size_t positions = segmentAt(range, begin);
    auto segment = memory.span().first(positions + 3);  // the last field's bytes
    if (auto read = readExactly(file, begin, segment); !read) return read;
    lanes.scan(segment, begin, positions, found);
    for (Alongside& layout : alongside) layout.feed(segment, begin);
    begin += positions;
  }
  return feedFromFile(file, alongside, [](const Alongside& layout) { return layout.end; });
}

// The thread's parts of the scan, which end 3 bytes before the file does:
// positions past fileLength - 4 have no field. Those whose field lies in the
// leading zero run are not scanned.
std::vector<FileRange> scanParts(const ScanRequest& request, unsigned threads) {
  return splitEvenly(scanBegin(request), request.fileLength - 3, threads);
}

// The running values at the start of each part, and each part's lanes'
// own values: with more than one thread, from a pass before the scan with
// the fast kernels. No part follows the last, which that pass skips.
struct PartStarts {
  std::vector<ScanState> starts;
  std::vector<PartLanes> lanes;
};

std::expected<PartStarts, Failure> partStarts(DiskFile& file, const ScanRequest& request,
                                              const std::vector<FileRange>& ranges,
                                              unsigned threads) {
  PartStarts parts{std::vector<ScanState>(ranges.size(), valuesOfZeros(scanBegin(request))),
                   std::vector<PartLanes>(ranges.size())};
  if (ranges.size() < 2) return parts;
  if (auto read = inParallel(threads,
                             [&](unsigned t) -> Outcome {
                               if (t + 1 == threads) return {};
                               const platform::DiskFilePtr own = ownHandle(file, threads);
                               return laneValues(own ? *own : file, request, ranges[t],
                                                 parts.lanes[t]);
                             });
      !read) {
    return std::unexpected(read.error());
  }
  for (std::size_t t = 1; t < ranges.size(); ++t) {
    const FileRange& before = ranges[t - 1];
    const PartLanes& lanes = parts.lanes[t - 1];
    Continuation continuation(request);
    ScanState& start = parts.starts[t];
    start = parts.starts[t - 1];
    std::size_t l = 0;
    for (std::uint64_t at = before.begin; at < lanes.restFrom;) {
      const std::size_t segment = segmentAt(before, at);
      for (std::size_t k = 0; k < kScanLanes; ++k) {
        start = continuation.after(start, lanes.lanes[l++], laneLength(segment, k));
      }
      at += segment;
    }
    if (lanes.restFrom < before.end) {
      start = continuation.after(start, lanes.rest, before.end - lanes.restFrom);
    }
  }
  return parts;
}

// Each layout to verify beside the scan: in each thread's part, its blocks
// from the first that starts there to the first of the next part.
std::vector<std::vector<Alongside>> verifiersAlongside(const std::vector<Params>& alongside,
                                                       const std::vector<FileRange>& ranges,
                                                       std::uint64_t fileLength) {
  std::vector<std::vector<Alongside>> verifiers(ranges.size());
  for (const Params& params : alongside) {
    const std::uint64_t imageLength =
        layout::imageLengthOf(fileLength, params.blockSize).value_or(0);
    for (std::size_t t = 0; t < ranges.size(); ++t) {
      const std::uint64_t from = t == 0 ? 0 : blockStartFrom(params, fileLength, ranges[t].begin);
      const std::uint64_t to = t + 1 == ranges.size()
                                   ? fileLength - layout::kChecksumSize
                                   : blockStartFrom(params, fileLength, ranges[t + 1].begin);
      verifiers[t].push_back({BodyVerifier(params, imageLength, {from, to}), from, to});
    }
  }
  return verifiers;
}

// Most files show their layout in their first bytes: the candidates there,
// when they are few, are verified beside the scan instead of in passes of
// their own.
constexpr std::uint64_t kProbeLength = std::uint64_t{64} << 10;
constexpr std::size_t kMostAlongside = 4;

std::expected<std::vector<Params>, Failure> probe(DiskFile& file, const ScanRequest& request) {
  std::vector<std::uint8_t> head(
      static_cast<std::size_t>(std::min(request.fileLength, kProbeLength + 3)));
  if (auto read = readExactly(file, 0, head); !read) return std::unexpected(read.error());
  ScanResult early = scanFile(request, head);
  std::erase_if(early.candidates, [](const Params& p) { return p.blockSize == 0; });
  if (early.dropped != 0 || early.candidates.size() > kMostAlongside) return std::vector<Params>{};
  return early.candidates;
}

}  // namespace

std::expected<ScanResult, Failure> scanInParallel(DiskFile& file, const ScanRequest& request,
                                                  unsigned threads) {
  auto scanned = scanAndVerify(file, request, threads, {});
  if (!scanned) return std::unexpected(scanned.error());
  return std::move(scanned->scan);
}

std::expected<ScanAndVerdicts, Failure> scanAndVerify(DiskFile& file, const ScanRequest& request,
                                                      unsigned threads,
                                                      const std::vector<Params>& alongside) {
  const std::vector<FileRange> ranges = scanParts(request, threads);
  // The memory for candidates is shared out between the threads.
  ScanRequest share = request;
  share.candidatesKept = kCandidatesKept / ranges.size();
  share.zeroRunHitsKept = std::max<std::size_t>(1, kZeroRunHitsKept / ranges.size());
  auto parts = partStarts(file, request, ranges, threads);
  if (!parts) return std::unexpected(parts.error());
  std::vector<std::vector<Alongside>> verifiers =
      verifiersAlongside(alongside, ranges, request.fileLength);

  std::vector<ScanResult> found(ranges.size());
  if (auto read = inParallel(threads,
                             [&](unsigned t) {
                               const platform::DiskFilePtr own = ownHandle(file, threads);
                               return scanRange(own ? *own : file, share, ranges[t],
                                                parts->starts[t], parts->lanes[t].lanes, found[t],
                                                verifiers[t]);
                             });
      !read) {
    return std::unexpected(read.error());
  }
  ScanAndVerdicts result{mergeScans(found, request), {}};
  for (std::size_t i = 0; i < alongside.size(); ++i) {
    std::vector<const BodyVerifier*> pieces;
    for (const auto& thread : verifiers) pieces.push_back(&thread[i].verifier);
    auto verdict = verdictOf(file, alongside[i], request.fileLength, pieces);
    if (!verdict) return std::unexpected(verdict.error());
    result.verdicts.push_back(std::move(*verdict));
  }
  return result;
}

std::expected<Sieve::Result, Failure> sieveFile(platform::DiskFile& file, std::uint64_t fileLength,
                                                const std::vector<Params>& candidates,
                                                const std::vector<Resumed>& resumed,
                                                const ScanStart& start) {
  Sieve sieve(candidates, fileLength, resumed, start);
  auto read = readRange(
      file, {start.position, fileLength},
      [&](std::span<const std::uint8_t> piece) { sieve.feed(piece); },
      [&] { return sieve.settled(); });
  if (!read) return std::unexpected(read.error());
  return sieve.finish();
}

std::expected<FileEnds, Failure> readEnds(platform::DiskFile& file, std::uint64_t fileLength) {
  FileEnds ends;
  if (auto read = readExactly(file, fileLength - layout::kChecksumSize, ends.trailer); !read) {
    return std::unexpected(read.error());
  }
  bool nonZero = false;
  auto found = readRange(
      file, {0, fileLength},
      [&](std::span<const std::uint8_t> piece) {
        // Whole chunks ORed together, which vectorises; the byte only in the
        // chunk that holds it.
        constexpr std::size_t kChunk = 4096;
        std::size_t at = 0;
        for (; at < piece.size(); at += kChunk) {
          const auto chunk = piece.subspan(at, std::min(kChunk, piece.size() - at));
          std::uint8_t any = 0;
          for (std::uint8_t byte : chunk) any |= byte;
          if (any != 0) break;
        }
        auto first = std::ranges::find_if(piece.subspan(std::min(at, piece.size())),
                                          [](std::uint8_t byte) { return byte != 0; });
        ends.zeroRun += static_cast<std::uint64_t>(first - piece.begin());
        nonZero = first != piece.end();
      },
      [&] { return nonZero; });
  if (!found) return std::unexpected(found.error());
  return ends;
}

namespace {

// With the block size given, every method and order asked for is verified.
Detection givenLayouts(const Choices& choices) {
  Detection found;
  for (ByteOrder order : choices.orders) {
    for (Method method : choices.methods)
      found.toVerify.push_back({method, order, *choices.blockSize});
  }
  return found;
}

ScanRequest scanRequestFor(const Choices& choices, std::uint64_t length, const FileEnds& ends) {
  auto has = [](const auto& list, auto value) {
    return std::ranges::find(list, value) != list.end();
  };
  ScanRequest request{length};
  for (std::size_t m = 0; m < checksum::kMethodCount; ++m) {
    request.methods.set(m, has(choices.methods, checksum::kMethodTable[m].method));
  }
  request.little = has(choices.orders, ByteOrder::little);
  request.big = has(choices.orders, ByteOrder::big);
  request.zeroRun = ends.zeroRun;
  return request;
}

// What the scan and the zero run's family found.
Detection fromScan(const std::vector<Params>& early, const ScanAndVerdicts& scanned,
                   ZeroRunFamily& family, const FileEnds& ends) {
  Detection found;
  for (std::size_t i = 0; i < early.size(); ++i) {
    found.verified.emplace_back(early[i], scanned.verdicts[i]);
  }
  found.proved = std::move(family.proved);
  found.provedUnlisted = family.provedCount - found.proved.size();
  found.provedByZeroRun = found.proved.size();
  found.trailer = ends.trailer;
  found.bestGuess = family.furthest;
  found.unverified = scanned.scan.dropped + family.unexamined;
  found.complete = found.unverified == 0;
  return found;
}

// Too many candidates to verify one by one: the sieve narrows them down,
// from past the zero run unless a candidate has a field in it.
std::expected<void, Failure> sieveCandidates(DiskFile& file, const ScanRequest& request,
                                             const ScanResult& scan, const ZeroRunFamily& family,
                                             Detection& found) {
  const std::uint64_t begin = scanBegin(request);
  const bool fieldInRun = std::ranges::any_of(scan.candidates, [&](const Params& candidate) {
    return candidate.blockSize != 0 && candidate.blockSize < begin;
  });
  const ScanStart start = fieldInRun ? ScanStart{} : ScanStart{begin, valuesOfZeros(begin)};
  auto sieved = sieveFile(file, request.fileLength, scan.candidates, family.toSieve, start);
  if (!sieved) return std::unexpected(sieved.error());
  found.proved.insert(found.proved.end(), sieved->proved.begin(), sieved->proved.end());
  if (sieved->furthest) found.bestGuess = sieved->furthest;
  if (!sieved->gaveUp) {
    found.toVerify = std::move(sieved->undecided);
    std::ranges::stable_sort(found.toVerify, reportedBefore);
    return {};
  }
  // Whole mode, one pass each, is verified all the same.
  for (const Params& params : sieved->undecided) {
    if (params.blockSize == 0) {
      found.toVerify.push_back(params);
    } else {
      ++found.unverified;
    }
  }
  found.complete = found.unverified == 0;
  return {};
}

}  // namespace

std::expected<Detection, Failure> findLayouts(DiskFile& file, std::uint64_t length,
                                              const Choices& choices) {
  if (choices.blockSize) return givenLayouts(choices);
  auto ends = readEnds(file, length);
  if (!ends) return std::unexpected(ends.error());
  const ScanRequest request = scanRequestFor(choices, length, *ends);
  // A file that starts with zeros has many candidates there, which the zero
  // run's family decides.
  std::vector<Params> early;
  if (request.zeroRun < layout::kChecksumSize) {
    auto probed = probe(file, request);
    if (!probed) return std::unexpected(probed.error());
    early = std::move(*probed);
  }
  auto scanned = scanAndVerify(file, request, threadsFor(length), early);
  if (!scanned) return std::unexpected(scanned.error());
  ScanResult& scan = scanned->scan;
  ZeroRunFamily family = decideZeroRun(request, scan, ends->trailer);
  Detection found = fromScan(early, *scanned, family, *ends);
  if (scan.candidates.size() + family.toSieve.size() <= kFewEnough) {
    found.toVerify = std::move(scan.candidates);
    for (const Resumed& survivor : family.toSieve) found.toVerify.push_back(survivor.params);
    std::ranges::stable_sort(found.toVerify, reportedBefore);
    return found;
  }
  if (auto sieved = sieveCandidates(file, request, scan, family, found); !sieved) {
    return std::unexpected(sieved.error());
  }
  return found;
}

}  // namespace checker
