#include "checker/parallel.h"

#include <algorithm>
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

namespace {

// Reads exactly buffer.size() bytes at the offset: a file that ends sooner
// has changed since its length was taken.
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

// Reads [begin, end) of the file piece by piece into a buffer of this thread.
Outcome readRange(platform::DiskFile& file, const FileRange& range,
                  const std::function<void(std::span<const std::uint8_t>)>& use) {
  platform::PageBuffer memory(kThreadBufferSize);
  if (!memory.allocated()) return std::unexpected("out of memory");
  for (std::uint64_t offset = range.begin; offset < range.end;) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(kThreadBufferSize, range.end - offset));
    auto piece = memory.span().first(want);
    if (auto read = readExactly(file, offset, piece); !read) return read;
    use(piece);
    offset += want;
  }
  return {};
}

// Equal parts of [0, length).
std::vector<FileRange> splitEvenly(std::uint64_t length, unsigned parts) {
  std::vector<FileRange> ranges;
  for (unsigned i = 0; i < parts; ++i) {
    ranges.push_back({length * i / parts, length * (i + 1) / parts});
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

std::expected<ScanResult, Failure> scanInParallel(platform::DiskFile& file,
                                                  const ScanRequest& request, unsigned threads) {
  // Each thread steps kScanLanes parts side by side. Positions past
  // fileLength - 4 have no field, so the parts end 3 bytes before the end.
  const std::uint64_t positions = request.fileLength - 3;
  const std::vector<FileRange> parts = splitEvenly(positions, threads * unsigned{kScanLanes});

  // First the values of each part, with the fast kernels; then each part
  // knows the running values at its start.
  std::vector<ScanStart> starts(parts.size());
  if (auto read = inParallel(
          threads,
          [&](unsigned t) -> Outcome {
            for (std::size_t i = t * kScanLanes; i < (t + 1) * kScanLanes; ++i) {
              auto part = readRange(file, parts[i], [&](std::span<const std::uint8_t> piece) {
                starts[i].crc32 = checksum::update(Method::crc32, starts[i].crc32, piece);
                starts[i].sum32 = checksum::update(Method::sum32, starts[i].sum32, piece);
              });
              if (!part) return part;
            }
            return {};
          });
      !read) {
    return std::unexpected(read.error());
  }
  ScanStart before;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const ScanStart part = starts[i];
    starts[i] = before;
    starts[i].position = parts[i].begin;
    before.crc32 = checksum::crc32Combine(
        before.crc32, part.crc32, checksum::crc32LengthFactor(parts[i].end - parts[i].begin));
    before.sum32 += part.sum32;
  }

  constexpr std::size_t kLaneBuffer = std::size_t{16} << 10;
  std::vector<ScanResult> found(parts.size());
  if (auto read = inParallel(
          threads,
          [&](unsigned t) -> Outcome {
            std::vector<Scanner> scanners;
            std::vector<std::vector<std::uint8_t>> buffers;
            for (std::size_t l = 0; l < kScanLanes; ++l) {
              scanners.emplace_back(request, starts[t * kScanLanes + l]);
              buffers.emplace_back(kLaneBuffer + 3);
            }
            for (;;) {
              std::vector<Scanner*> lanes;
              std::vector<const std::uint8_t*> data;
              std::size_t count = kLaneBuffer;
              for (std::size_t l = 0; l < kScanLanes; ++l) {
                const FileRange& part = parts[t * kScanLanes + l];
                const std::uint64_t at = scanners[l].position();
                if (at == part.end) continue;
                count = static_cast<std::size_t>(std::min<std::uint64_t>(count, part.end - at));
              }
              for (std::size_t l = 0; l < kScanLanes; ++l) {
                const std::uint64_t at = scanners[l].position();
                if (at == parts[t * kScanLanes + l].end) continue;
                if (auto piece = readExactly(file, at, std::span(buffers[l]).first(count + 3));
                    !piece)
                  return piece;
                lanes.push_back(&scanners[l]);
                data.push_back(buffers[l].data());
              }
              if (lanes.empty()) break;
              scanTogether(lanes, data, count);
            }
            for (std::size_t l = 0; l < kScanLanes; ++l)
              found[t * kScanLanes + l] = scanners[l].finish();
            return {};
          });
      !read) {
    return std::unexpected(read.error());
  }
  return mergeScans(found);
}

std::expected<Sieve::Result, Failure> sieveFile(platform::DiskFile& file, std::uint64_t fileLength,
                                                const std::vector<Params>& candidates) {
  Sieve sieve(candidates, fileLength);
  platform::PageBuffer memory(kThreadBufferSize);
  if (!memory.allocated()) return std::unexpected("out of memory");
  for (std::uint64_t offset = 0; offset < fileLength && !sieve.settled();) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(kThreadBufferSize, fileLength - offset));
    auto piece = memory.span().first(want);
    if (auto read = readExactly(file, offset, piece); !read) return std::unexpected(read.error());
    sieve.feed(piece);
    offset += want;
  }
  return sieve.finish();
}

std::expected<Verdict, Failure> verifyInParallel(platform::DiskFile& file, const Params& params,
                                                 std::uint64_t fileLength, unsigned threads,
                                                 const ImageSink& sink) {
  Verdict verdict;
  verdict.imageLength = layout::imageLengthOf(fileLength, params.blockSize).value_or(0);
  verdict.blockCount = layout::blockCount(verdict.imageLength, params.blockSize);
  if (sink) threads = 1;  // the image goes out in order
  const std::vector<FileRange> ranges = splitBody(params, verdict.imageLength, threads);
  std::vector<BodyVerifier> parts;
  for (const FileRange& range : ranges) parts.emplace_back(params, verdict.imageLength, range);
  if (auto read = inParallel(threads,
                             [&](unsigned i) {
                               return readRange(file, ranges[i],
                                                [&](std::span<const std::uint8_t> piece) {
                                                  parts[i].feed(piece, sink);
                                                });
                             });
      !read) {
    return std::unexpected(read.error());
  }
  std::uint32_t image = 0;
  for (const BodyVerifier& part : parts) {
    verdict.faults.addAll(part.faults());
    image = checksum::combine(params.method, image, part.imageValue(), part.imageBytes());
  }
  std::uint8_t field[4];
  if (auto read = readExactly(file, fileLength - layout::kChecksumSize, field); !read) {
    return std::unexpected(read.error());
  }
  verdict.trailer = judgeTrailer(params, field, fileLength, image, verdict.faults);
  return verdict;
}

}  // namespace checker
