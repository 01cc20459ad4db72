// SPDX-License-Identifier: Apache-2.0
#include "checker/finding/find.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace checker {
namespace {

using checksum::Method;
using layout::ByteOrder;
using platform::DiskFile;

// Each thread's part of the scan is cut into segments, which the threads take
// in file order, whichever is free, each into a buffer of its own. There the
// fast kernels give the segment's own values and its kScanLanes lanes'; the
// running values at its start follow from the segment before it, and the
// lanes then scan side by side while the segment is still in the cache. So
// the file is read once.
// Lanes 16 KiB apart would meet in the same sets of the L1 cache; 192
// bytes more spread them over its sets.
constexpr std::size_t kSegmentSize = kScanLanes * ((std::size_t{16} << 10) + 192);

using ScanState = MethodValues;

// A layout verified beside the scan: its blocks that start in one segment,
// fed from it and then from the segments after it, up to the next block that
// starts in a later one.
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

std::unique_ptr<Alongside> alongsideFor(const Params& params, std::uint64_t fileLength,
                                        const FileRange& range) {
  if (range.begin >= range.end) return nullptr;
  const std::uint64_t imageLength = layout::imageLengthOf(fileLength, params.blockSize).value_or(0);
  return std::make_unique<Alongside>(
      Alongside{BodyVerifier(params, imageLength, range), range.begin, range.end});
}

// The lanes of a segment: kScanLanes lanes of one length, the last one longer.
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

// The segments of the scan in file order: each part's, kSegmentSize positions
// at a time from its start, so that a part keeps its share of the candidates
// whichever threads scan it.
class Segments {
 public:
  struct Segment {
    std::uint64_t begin;
    std::size_t positions;
    std::size_t part;
  };

  explicit Segments(const std::vector<FileRange>& parts) : parts_(parts) {
    for (const FileRange& part : parts) {
      firsts_.push_back(count_);
      count_ += (part.end - part.begin + kSegmentSize - 1) / kSegmentSize;
    }
  }
  std::uint64_t count() const { return count_; }
  Segment at(std::uint64_t index) const {
    // The last part that starts at or before it: an empty part starts where
    // the next one does.
    const auto after = std::ranges::upper_bound(firsts_, index);
    const std::size_t part = static_cast<std::size_t>(after - firsts_.begin()) - 1;
    const std::uint64_t begin = parts_[part].begin + (index - firsts_[part]) * kSegmentSize;
    const auto positions = std::min<std::uint64_t>(kSegmentSize, parts_[part].end - begin);
    return {begin, static_cast<std::size_t>(positions), part};
  }

 private:
  const std::vector<FileRange>& parts_;
  std::vector<std::uint64_t> firsts_;
  std::uint64_t count_ = 0;
};

// What passes from each segment to the next: the running values at its
// start, and then its turn to keep its finds and feed the layouts beside the
// scan. One that fails wakes the others, which stop.
class Relay {
 public:
  explicit Relay(const ScanState& first) : start_(first) {}

  std::uint64_t take() { return next_.fetch_add(1); }

  // None once a thread has failed.
  std::optional<ScanState> startOf(std::uint64_t segment) {
    if (!await(startOf_, segment)) return std::nullopt;
    return start_;
  }
  void startNext(std::uint64_t segment, const ScanState& start) {
    start_ = start;
    pass(startOf_, segment + 1);
  }
  bool awaitTurn(std::uint64_t segment) { return await(turn_, segment); }
  void passTurn(std::uint64_t segment) { pass(turn_, segment + 1); }
  void fail() { pass(failed_, true); }

 private:
  // Until the count is the segment's, or a thread failed.
  bool await(const std::atomic<std::uint64_t>& count, std::uint64_t segment) {
    progress_.await([&] { return count.load() == segment || failed_.load(); });
    return !failed_.load();
  }
  template <typename T>
  void pass(std::atomic<T>& value, T now) {
    value.store(now);
    progress_.changed();
  }

  std::atomic<std::uint64_t> next_ = 0, startOf_ = 0, turn_ = 0;
  std::atomic<bool> failed_ = false;
  platform::Progress progress_;
  ScanState start_;  // of segment startOf_, passed on by the count
};

// What the threads share. Past the relay, only the thread whose turn it is
// touches it.
struct SharedScan {
  const ScanRequest& request;
  const ScanRequest& share;  // a part's share of what is kept
  const Segments& segments;
  const std::vector<Params>& alongside;
  Relay relay;
  std::vector<ScanResult> found;  // each part's
  // Per layout beside the scan: the piece whose blocks go on into the next
  // segment, and the pieces before it added up.
  std::vector<std::unique_ptr<Alongside>> open;
  std::vector<BodyTally> tallies;
};

// A segment's finds after those of its part's segments before it, as if its
// lanes had had room only for their share of what the part had left: a
// scanner keeps what it finds in order, so what it would keep with less
// room is what it keeps now, cut to that room the same way.
void keepSegment(ScanResult& found, const std::vector<Scanner>& lanes, const ScanRequest& share) {
  const std::size_t candidatesKept =
      (share.candidatesKept - std::min(found.candidates.size(), share.candidatesKept)) / kScanLanes;
  const std::size_t hitsKept =
      (share.zeroRunHitsKept - std::min(found.zeroRunHits.size(), share.zeroRunHitsKept)) /
      kScanLanes;
  for (const Scanner& scanner : lanes) {
    ScanResult lane;
    keepAfter(lane, scanner.found(), candidatesKept, hitsKept);
    keepAfter(found, lane, share.candidatesKept, share.zeroRunHitsKept);
  }
}

// A thread's scan: segments, as the relay gives them, until none is left.
// The vectors are kept from segment to segment.
class SegmentScan {
 public:
  explicit SegmentScan(SharedScan& shared)
      : shared_(shared), joined_(shared.request), chained_(shared.request) {
    lanes_.resize(kScanLanes);
    scanners_.reserve(kScanLanes);
    pieces_.resize(shared.alongside.size());
  }

  Outcome run(platform::DiskFile& file) {
    platform::PageBuffer memory(kSegmentSize + 3);
    if (!memory.allocated()) return std::unexpected(failureOf(FailureKind::outOfMemory));
    for (std::uint64_t index; (index = shared_.relay.take()) < shared_.segments.count();) {
      const Segments::Segment segment = shared_.segments.at(index);
      auto bytes = memory.span().first(segment.positions + 3);  // the last field's bytes
      if (auto read = readExactly(file, segment.begin, bytes); !read) return read;
      const ScanState own = laneValues(bytes, segment.positions);
      const std::optional<ScanState> start = shared_.relay.startOf(index);
      if (!start) return {};
      shared_.relay.startNext(index, chained_.after(*start, own, segment.positions));
      scan(bytes, segment, *start);
      const auto positions = bytes.first(segment.positions);
      startPieces(index, segment, positions);
      if (!shared_.relay.awaitTurn(index)) return {};
      keepSegment(shared_.found[segment.part], scanners_, shared_.share);
      handOver(segment, positions);
      shared_.relay.passTurn(index);
    }
    return {};
  }

 private:
  // Each lane's own values, and the segment's.
  ScanState laneValues(std::span<const std::uint8_t> bytes, std::size_t positions) {
    ScanState segment{};
    for (std::size_t l = 0, at = 0; l < kScanLanes; at += laneLength(positions, l), ++l) {
      const std::size_t length = laneLength(positions, l);
      lanes_[l] = valuesAfter({}, shared_.request.methods, bytes.subspan(at, length));
      segment = joined_.after(segment, lanes_[l], length);
    }
    return segment;
  }

  // A scanner per lane, each from the running values at its start, with
  // room for all that its part may keep of a segment (see keepSegment).
  void scan(std::span<const std::uint8_t> bytes, const Segments::Segment& segment,
            ScanState state) {
    ScanRequest share = shared_.share;
    share.candidatesKept /= kScanLanes;
    share.zeroRunHitsKept /= kScanLanes;
    const std::size_t positions = segment.positions;
    scanners_.clear();
    pointers_.clear();
    data_.clear();
    for (std::size_t l = 0, at = 0; l < kScanLanes; at += laneLength(positions, l), ++l) {
      scanners_.emplace_back(share, ScanStart{segment.begin + at, state});
      state = joined_.after(state, lanes_[l], laneLength(positions, l));
      data_.push_back(bytes.data() + at);
    }
    for (Scanner& scanner : scanners_) pointers_.push_back(&scanner);
    // The lanes step together for the length they share; the last one, which
    // may be longer, takes the rest alone.
    const std::size_t shared = laneLength(positions, 0);
    scanTogether(pointers_, data_, shared);
    const std::size_t rest = positions - kScanLanes * shared;
    if (rest != 0) {
      const std::uint8_t* tail = data_.back() + shared;
      scanTogether({&pointers_.back(), 1}, {&tail, 1}, rest);
    }
  }

  // The blocks of each layout beside the scan that start in the segment, fed
  // its bytes; the next block that starts in a later one ends them.
  void startPieces(std::uint64_t index, const Segments::Segment& segment,
                   std::span<const std::uint8_t> positions) {
    const std::uint64_t fileLength = shared_.request.fileLength;
    const bool last = index + 1 == shared_.segments.count();
    for (std::size_t i = 0; i < pieces_.size(); ++i) {
      const Params& params = shared_.alongside[i];
      const std::uint64_t from = blockStartFrom(params, fileLength, segment.begin);
      const std::uint64_t to =
          last ? fileLength - layout::kChecksumSize
               : blockStartFrom(params, fileLength, segment.begin + segment.positions);
      pieces_[i] = alongsideFor(params, fileLength, {from, to});
      if (pieces_[i]) pieces_[i]->feed(positions, segment.begin);
    }
  }

  // In turn: the piece that went on into the segment is fed its first bytes;
  // once whole, it is added up and this segment's goes on into the next.
  void handOver(const Segments::Segment& segment, std::span<const std::uint8_t> positions) {
    for (std::size_t i = 0; i < pieces_.size(); ++i) {
      std::unique_ptr<Alongside>& open = shared_.open[i];
      if (open) open->feed(positions, segment.begin);
      // A piece that goes on past the segment leaves it no block to start.
      if (open && open->fedTo < open->end) continue;
      if (open) shared_.tallies[i].add(open->verifier);
      open = std::move(pieces_[i]);
    }
  }

  SharedScan& shared_;
  Continuation joined_, chained_;
  std::vector<ScanState> lanes_;
  std::vector<Scanner> scanners_;
  std::vector<Scanner*> pointers_;
  std::vector<const std::uint8_t*> data_;
  std::vector<std::unique_ptr<Alongside>> pieces_;
};

// The thread's parts of the scan, which end 3 bytes before the file does:
// positions past fileLength - 4 have no field. Those whose field lies in the
// leading zero run are not scanned.
std::vector<FileRange> scanParts(const ScanRequest& request, unsigned threads) {
  return splitEvenly(scanBegin(request), request.fileLength - 3, threads);
}

// A layout beside the scan fed from the file, from where it was fed to up
// to `to`.
Outcome feedFromFile(platform::DiskFile& file, Alongside& layout, std::uint64_t to) {
  return readRange(file, {layout.fedTo, to},
                   [&](std::span<const std::uint8_t> piece) { layout.feed(piece, layout.fedTo); });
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
  // The memory for candidates is shared out between the parts.
  ScanRequest share = request;
  share.candidatesKept = kCandidatesKept / ranges.size();
  share.zeroRunHitsKept = std::max<std::size_t>(1, kZeroRunHitsKept / ranges.size());
  const Segments segments(ranges);
  const std::uint64_t begin = scanBegin(request);
  SharedScan shared{request,
                    share,
                    segments,
                    alongside,
                    Relay(valuesOfZeros(begin)),
                    std::vector<ScanResult>(ranges.size()),
                    {},
                    {}};
  // The blocks before the first segment's: those of the leading zero run,
  // which the scan skips, come from the file.
  const std::uint64_t firstSegment = segments.count() == 0 ? request.fileLength - 3 : begin;
  for (const Params& params : alongside) {
    const std::uint64_t to = segments.count() == 0
                                 ? request.fileLength - layout::kChecksumSize
                                 : blockStartFrom(params, request.fileLength, begin);
    shared.open.push_back(alongsideFor(params, request.fileLength, {0, to}));
    shared.tallies.emplace_back(params.method);
    Alongside* first = shared.open.back().get();
    if (!first) continue;
    if (auto fed = feedFromFile(file, *first, std::min(first->end, firstSegment)); !fed) {
      return std::unexpected(fed.error());
    }
  }

  if (auto read = inParallel(threads,
                             [&](unsigned) -> Outcome {
                               // A thread that leaves early, by a failure or
                               // a throw, stops the others.
                               struct Abandon {
                                 Relay& relay;
                                 bool done = false;
                                 ~Abandon() {
                                   if (!done) relay.fail();
                                 }
                               } abandon{shared.relay};
                               const platform::DiskFilePtr own = ownHandle(file, threads);
                               Outcome outcome = SegmentScan(shared).run(own ? *own : file);
                               abandon.done = outcome.has_value();
                               return outcome;
                             });
      !read) {
    return std::unexpected(read.error());
  }
  ScanAndVerdicts result{mergeScans(shared.found, request), {}};
  for (std::size_t i = 0; i < alongside.size(); ++i) {
    if (Alongside* last = shared.open[i].get()) {
      if (auto fed = feedFromFile(file, *last, last->end); !fed)
        return std::unexpected(fed.error());
      shared.tallies[i].add(last->verifier);
    }
    auto verdict = verdictOf(file, alongside[i], request.fileLength, shared.tallies[i]);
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
