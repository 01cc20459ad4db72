#include "checker/parallel.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

namespace checker {
namespace {

using checksum::Method;

constexpr std::size_t kThreadBufferSize = std::size_t{256} << 10;
constexpr std::uint64_t kBytesPerThread = std::uint64_t{4} << 20;
constexpr unsigned kMostThreads = 8;

}  // namespace

Outcome inParallel(unsigned count, const std::function<Outcome(unsigned)>& work,
                   const ThreadStarter& start) {
  std::vector<Outcome> outcomes(count);
  {
    // Declared after outcomes, so that every thread is joined before they go,
    // however this block is left.
    std::vector<std::jthread> threads;
    threads.reserve(count);
    unsigned i = 0;
    try {
      for (; i + 1 < count; ++i) {
        std::function<void()> task = [&outcomes, &work, i] { outcomes[i] = work(i); };
        threads.push_back(start ? start(std::move(task)) : std::jthread(std::move(task)));
      }
    } catch (const std::system_error&) {
      // The system gives no more threads: the parts left run here.
    }
    // The calling thread takes the last part, and those that got no thread.
    for (; i < count; ++i) outcomes[i] = work(i);
  }
  for (Outcome& outcome : outcomes) {
    if (!outcome) return outcome;
  }
  return {};
}

Outcome readExactly(platform::DiskFile& file, std::uint64_t offset,
                    std::span<std::uint8_t> buffer) {
  while (!buffer.empty()) {
    auto got = file.readAt(offset, buffer);
    if (!got) return std::unexpected("read: " + got.error());
    if (*got == 0) return std::unexpected(kChanged);
    const std::size_t n = std::min(*got, buffer.size());
    buffer = buffer.subspan(n);
    offset += n;
  }
  return {};
}

namespace {

// A handle of this thread's own when threads share the file: on Windows the
// reads on one handle wait for each other. None when the name leads
// elsewhere now; the shared handle then reads the file that was opened.
platform::DiskFilePtr ownHandle(platform::DiskFile& file, unsigned threads) {
  if (threads < 2) return nullptr;
  auto own = file.reopenForThread();
  return own ? std::move(*own) : nullptr;
}

// Reads [begin, end) of the file piece by piece into a buffer of this thread,
// until stop says so.
Outcome readRange(platform::DiskFile& file, const FileRange& range,
                  const std::function<void(std::span<const std::uint8_t>)>& use,
                  const std::function<bool()>& stop = {}) {
  platform::PageBuffer memory(kThreadBufferSize);
  if (!memory.allocated()) return std::unexpected("out of memory");
  for (std::uint64_t offset = range.begin; offset < range.end && !(stop && stop());) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(kThreadBufferSize, range.end - offset));
    auto piece = memory.span().first(want);
    if (auto read = readExactly(file, offset, piece); !read) return read;
    use(piece);
    offset += want;
  }
  return {};
}

// Equal parts of [begin, end).
std::vector<FileRange> splitEvenly(std::uint64_t begin, std::uint64_t end, unsigned parts) {
  std::vector<FileRange> ranges;
  const std::uint64_t length = end - begin;
  for (unsigned i = 0; i < parts; ++i) {
    ranges.push_back({begin + length * i / parts, begin + length * (i + 1) / parts});
  }
  return ranges;
}

}  // namespace

unsigned threadsFor(std::uint64_t length) {
  // Once per process: on Linux it reads the cgroup's files.
  static const unsigned cpus = platform::usableCpuCount();
  const std::uint64_t bySize = std::max<std::uint64_t>(1, length / kBytesPerThread);
  return static_cast<unsigned>(std::min<std::uint64_t>({cpus, kMostThreads, bySize}));
}

namespace {

// A thread's part of the scan is read a segment at a time into one buffer,
// which its kScanLanes lanes then scan side by side: each lane's running
// values at its start come from the fast kernels over the lanes before it,
// while the segment is still in the cache.
// Lanes 16 KiB apart would meet in the same sets of the L1 cache; 192
// bytes more spread them over its sets.
constexpr std::size_t kSegmentSize = kScanLanes * ((std::size_t{16} << 10) + 192);

struct ScanState {
  std::uint32_t crc32 = 0, sum32 = 0;
};

ScanState after(const ScanState& start, std::span<const std::uint8_t> bytes,
                const ScanRequest& request) {
  ScanState end = start;
  if (request.crc32) end.crc32 = checksum::update(Method::crc32, start.crc32, bytes);
  if (request.sum32) end.sum32 = checksum::update(Method::sum32, start.sum32, bytes);
  return end;
}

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

// A lane's finds after those of the lanes before, within the thread's share.
void keepWithin(ScanResult& found, const ScanResult& lane, const ScanRequest& share) {
  found.dropped += lane.dropped;
  for (const Params& candidate : lane.candidates) {
    if (candidate.blockSize == 0 || found.candidates.size() < share.candidatesKept) {
      found.candidates.push_back(candidate);
    } else {
      ++found.dropped;
    }
  }
  found.zeroRunHitsDropped += lane.zeroRunHitsDropped;
  for (const ZeroRunHit& hit : lane.zeroRunHits) {
    if (found.zeroRunHits.size() < share.zeroRunHitsKept) {
      found.zeroRunHits.push_back(hit);
    } else {
      ++found.zeroRunHitsDropped;
    }
  }
}

// The lanes of the segments of a part: a segment of kSegmentSize positions
// at a time, cut into kScanLanes lanes of one length, the last one longer.
std::size_t segmentAt(const FileRange& range, std::uint64_t begin) {
  return static_cast<std::size_t>(std::min<std::uint64_t>(kSegmentSize, range.end - begin));
}
std::size_t laneLength(std::size_t positions, std::size_t lane) {
  const std::size_t length = positions / kScanLanes;
  return lane + 1 == kScanLanes ? positions - lane * length : length;
}

// Values after more bytes whose own values are known; the CRC's factor of
// the last length is kept, since nearly all lanes have one length.
class Continuation {
 public:
  explicit Continuation(const ScanRequest& request) : request_(request) {}
  ScanState after(const ScanState& start, const ScanState& piece, std::uint64_t length) {
    ScanState end = start;
    if (request_.crc32) {
      if (length != length_) factor_ = checksum::crc32LengthFactor(length_ = length);
      end.crc32 = checksum::crc32Combine(start.crc32, piece.crc32, factor_);
    }
    end.sum32 += piece.sum32;
    return end;
  }

 private:
  const ScanRequest& request_;
  std::uint64_t length_ = UINT64_MAX;
  std::uint32_t factor_ = 0;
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
  if (!memory.allocated()) return std::unexpected("out of memory");
  values.restFrom = range.end;
  for (std::uint64_t begin = range.begin; begin < range.end;) {
    const std::size_t positions = segmentAt(range, begin);
    auto segment = memory.span().first(positions);
    if (auto read = readExactly(file, begin, segment); !read) return read;
    if (values.lanes.size() < kMostLanesKept) {
      for (std::size_t l = 0, at = 0; l < kScanLanes; at += laneLength(positions, l), ++l) {
        values.lanes.push_back(after({}, segment.subspan(at, laneLength(positions, l)), request));
      }
    } else {
      if (values.restFrom == range.end) values.restFrom = begin;
      values.rest = after(values.rest, segment, request);
    }
    begin += positions;
  }
  return {};
}

// The positions [range.begin, range.end), from the values of the bytes
// before; with the lanes' own values when a pass before took them.
Outcome scanRange(platform::DiskFile& file, const ScanRequest& request, const FileRange& range,
                  ScanState state, const std::vector<ScanState>& lanesBefore, ScanResult& found,
                  std::vector<Alongside>& alongside) {
  Continuation continuation(request);
  std::size_t laneIndex = 0;
  auto feedFromFile = [&](Alongside& layout, std::uint64_t to) {
    return readRange(file, {layout.fedTo, to}, [&](std::span<const std::uint8_t> piece) {
      layout.feed(piece, layout.fedTo);
    });
  };
  // Bytes before the part that the scan skipped (a leading run of zeros).
  for (Alongside& layout : alongside) {
    if (auto before = feedFromFile(layout, std::min(layout.end, range.begin)); !before) {
      return before;
    }
  }
  platform::PageBuffer memory(kSegmentSize + 3);
  if (!memory.allocated()) return std::unexpected("out of memory");
  // Kept from segment to segment: a run allocates per part, not per segment.
  std::vector<Scanner> scanners;
  std::vector<Scanner*> lanes;
  std::vector<const std::uint8_t*> data;
  scanners.reserve(kScanLanes);
  for (std::uint64_t begin = range.begin; begin < range.end;) {
    const std::size_t positions = segmentAt(range, begin);
    auto segment = memory.span().first(positions + 3);  // the last field's bytes
    if (auto read = readExactly(file, begin, segment); !read) return read;
    // The lanes share what is left of the thread's share, so that data that
    // agrees everywhere cannot hold more than it at once.
    ScanRequest laneShare = request;
    laneShare.candidatesKept =
        (request.candidatesKept - std::min(found.candidates.size(), request.candidatesKept)) /
        kScanLanes;
    laneShare.zeroRunHitsKept =
        (request.zeroRunHitsKept - std::min(found.zeroRunHits.size(), request.zeroRunHitsKept)) /
        kScanLanes;
    scanners.clear();
    lanes.clear();
    data.clear();
    for (std::size_t l = 0, at = 0; l < kScanLanes; at += laneLength(positions, l), ++l) {
      const std::size_t length = laneLength(positions, l);
      scanners.emplace_back(laneShare, ScanStart{begin + at, state.crc32, state.sum32});
      state = laneIndex < lanesBefore.size()
                  ? continuation.after(state, lanesBefore[laneIndex++], length)
                  : after(state, segment.subspan(at, length), request);
      data.push_back(segment.data() + at);
    }
    for (Scanner& scanner : scanners) lanes.push_back(&scanner);
    // The lanes step together for the length they share; the last one, which
    // may be longer, takes the rest alone.
    const std::size_t shared = laneLength(positions, 0);
    scanTogether(lanes, data, shared);
    const std::size_t rest = positions - kScanLanes * shared;
    if (rest != 0) {
      const std::uint8_t* tail = data.back() + shared;
      scanTogether({&lanes.back(), 1}, {&tail, 1}, rest);
    }
    for (const Scanner& scanner : scanners) keepWithin(found, scanner.found(), request);
    for (Alongside& layout : alongside) layout.feed(segment, begin);
    begin += positions;
  }
  for (Alongside& layout : alongside) {
    if (auto rest = feedFromFile(layout, layout.end); !rest) return rest;
  }
  return {};
}

// Where the first block at or after the offset starts; the body's end if none.
std::uint64_t blockStartFrom(const Params& params, std::uint64_t fileLength, std::uint64_t offset) {
  const std::uint64_t stride = params.blockSize + layout::kChecksumSize;
  const std::uint64_t bodyEnd = fileLength - layout::kChecksumSize;
  return std::min(bodyEnd, (offset + stride - 1) / stride * stride);
}

// The verdict of the parts of a body, in order, and the trailer; past the
// fault limit, where parts stopped early and give no image value, without it.
std::expected<Verdict, Failure> verdictOf(platform::DiskFile& file, const Params& params,
                                          std::uint64_t fileLength,
                                          const std::vector<const BodyVerifier*>& parts,
                                          std::uint64_t faultLimit = UINT64_MAX) {
  Verdict verdict;
  verdict.imageLength = layout::imageLengthOf(fileLength, params.blockSize).value_or(0);
  verdict.blockCount = layout::blockCount(verdict.imageLength, params.blockSize);
  std::uint32_t image = 0;
  for (const BodyVerifier* part : parts) {
    verdict.faults.addAll(part->faults());
    image = checksum::combine(params.method, image, part->imageValue(), part->imageBytes());
  }
  if (verdict.faults.total >= faultLimit) return verdict;
  std::uint8_t field[4];
  if (auto read = readExactly(file, fileLength - layout::kChecksumSize, field); !read) {
    return std::unexpected(read.error());
  }
  verdict.trailer = judgeTrailer(params, field, fileLength, image, verdict.faults);
  return verdict;
}

}  // namespace

std::expected<ScanResult, Failure> scanInParallel(platform::DiskFile& file,
                                                  const ScanRequest& request, unsigned threads) {
  auto scanned = scanAndVerify(file, request, threads, {});
  if (!scanned) return std::unexpected(scanned.error());
  return std::move(scanned->scan);
}

std::expected<ScanAndVerdicts, Failure> scanAndVerify(platform::DiskFile& file,
                                                      const ScanRequest& request, unsigned threads,
                                                      const std::vector<Params>& alongside) {
  // Positions past fileLength - 4 have no field, so the parts end 3 bytes
  // before the end; those whose field lies in the leading zero run are not
  // scanned.
  const std::uint64_t positions = request.fileLength - 3;
  const std::uint64_t begin = scanBegin(request);
  const std::vector<FileRange> ranges = splitEvenly(begin, positions, threads);
  // The memory for candidates is shared out between the threads.
  ScanRequest share = request;
  share.candidatesKept = kCandidatesKept / ranges.size();
  share.zeroRunHitsKept = std::max<std::size_t>(1, kZeroRunHitsKept / ranges.size());

  // With more than one thread, first the values of each lane of each
  // thread's part, with the fast kernels; then each part knows the running
  // values at its start, and each lane at its own. No part follows the last.
  std::vector<ScanState> starts(ranges.size(), ScanState{crc32OfZeros(begin), 0});
  std::vector<PartLanes> lanes(ranges.size());
  if (ranges.size() > 1) {
    if (auto read = inParallel(threads,
                               [&](unsigned t) -> Outcome {
                                 if (t + 1 == threads) return {};
                                 const platform::DiskFilePtr own = ownHandle(file, threads);
                                 return laneValues(own ? *own : file, request, ranges[t], lanes[t]);
                               });
        !read) {
      return std::unexpected(read.error());
    }
    for (std::size_t t = 1; t < ranges.size(); ++t) {
      const FileRange& before = ranges[t - 1];
      Continuation continuation(request);
      starts[t] = starts[t - 1];
      std::size_t l = 0;
      for (std::uint64_t at = before.begin; at < lanes[t - 1].restFrom;) {
        const std::size_t segment = segmentAt(before, at);
        for (std::size_t k = 0; k < kScanLanes; ++k) {
          starts[t] =
              continuation.after(starts[t], lanes[t - 1].lanes[l++], laneLength(segment, k));
        }
        at += segment;
      }
      if (lanes[t - 1].restFrom < before.end) {
        starts[t] =
            continuation.after(starts[t], lanes[t - 1].rest, before.end - lanes[t - 1].restFrom);
      }
    }
  }

  // Each layout to verify beside the scan: in each thread's part, its blocks
  // from the first that starts there to the first of the next part.
  std::vector<std::vector<Alongside>> verifiers(ranges.size());
  for (const Params& params : alongside) {
    const std::uint64_t imageLength =
        layout::imageLengthOf(request.fileLength, params.blockSize).value_or(0);
    for (std::size_t t = 0; t < ranges.size(); ++t) {
      const std::uint64_t from =
          t == 0 ? 0 : blockStartFrom(params, request.fileLength, ranges[t].begin);
      const std::uint64_t to =
          t + 1 == ranges.size() ? request.fileLength - layout::kChecksumSize
                                 : blockStartFrom(params, request.fileLength, ranges[t + 1].begin);
      verifiers[t].push_back({BodyVerifier(params, imageLength, {from, to}), from, to});
    }
  }

  std::vector<ScanResult> found(ranges.size());
  if (auto read = inParallel(threads,
                             [&](unsigned t) {
                               const platform::DiskFilePtr own = ownHandle(file, threads);
                               return scanRange(own ? *own : file, share, ranges[t], starts[t],
                                                lanes[t].lanes, found[t], verifiers[t]);
                             });
      !read) {
    return std::unexpected(read.error());
  }
  ScanAndVerdicts result{mergeScans(found, request), {}};
  for (std::size_t i = 0; i < alongside.size(); ++i) {
    std::vector<const BodyVerifier*> parts;
    for (const auto& thread : verifiers) parts.push_back(&thread[i].verifier);
    auto verdict = verdictOf(file, alongside[i], request.fileLength, parts);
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
  platform::PageBuffer memory(kThreadBufferSize);
  if (!memory.allocated()) return std::unexpected("out of memory");
  for (std::uint64_t offset = start.position; offset < fileLength && !sieve.settled();) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(kThreadBufferSize, fileLength - offset));
    auto piece = memory.span().first(want);
    if (auto read = readExactly(file, offset, piece); !read) return std::unexpected(read.error());
    sieve.feed(piece);
    offset += want;
  }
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
  std::vector<std::uint64_t> counted(parts.size(), 0);
  auto stopAt = [&](unsigned i) -> std::function<bool()> {
    if (faultLimit == UINT64_MAX) return {};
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
