#include "checker/parallel.h"

#include <algorithm>
#include <thread>

namespace checker {
namespace {

using checksum::Method;

constexpr std::size_t kThreadBufferSize = std::size_t{256} << 10;
constexpr std::uint64_t kBytesPerThread = std::uint64_t{4} << 20;
constexpr unsigned kMostThreads = 8;

// Runs work(i) for every i below count, each on a thread of its own; the
// first error, in the order of i, wins.
std::optional<std::string> inParallel(
    unsigned count, const std::function<std::optional<std::string>(unsigned)>& work) {
  std::vector<std::optional<std::string>> errors(count);
  if (count == 1) {
    errors[0] = work(0);
  } else {
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < count; ++i) threads.emplace_back([&, i] { errors[i] = work(i); });
    for (std::thread& thread : threads) thread.join();
  }
  for (auto& error : errors) {
    if (error) return error;
  }
  return std::nullopt;
}

// Reads [begin, end) of the file piece by piece into a buffer of this thread.
std::optional<std::string> readRange(
    platform::File& file, const FileRange& range,
    const std::function<void(std::span<const std::uint8_t>)>& use) {
  platform::PageBuffer memory(kThreadBufferSize);
  if (!memory.allocated()) return std::string("out of memory");
  for (std::uint64_t offset = range.begin; offset < range.end;) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(kThreadBufferSize, range.end - offset));
    auto got = platform::readAt(file, offset, memory.span().first(want));
    if (!got) return "read: " + got.error();
    if (*got == 0) return std::string("the file changed while it was read");
    use(memory.span().first(*got));
    offset += *got;
  }
  return std::nullopt;
}

// Equal parts of [0, length).
std::vector<FileRange> splitEvenly(std::uint64_t length, unsigned parts) {
  std::vector<FileRange> ranges;
  for (unsigned i = 0; i < parts; ++i) {
    ranges.push_back({length * i / parts, length * (i + 1) / parts});
  }
  return ranges;
}

// Reads exactly buffer.size() bytes at the offset.
std::optional<std::string> readExactly(platform::File& file, std::uint64_t offset,
                                       std::span<std::uint8_t> buffer) {
  while (!buffer.empty()) {
    auto got = platform::readAt(file, offset, buffer);
    if (!got) return "read: " + got.error();
    if (*got == 0) return std::string("the file changed while it was read");
    buffer = buffer.subspan(*got);
    offset += *got;
  }
  return std::nullopt;
}

}  // namespace

unsigned threadsFor(std::uint64_t length) {
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const std::uint64_t bySize = std::max<std::uint64_t>(1, length / kBytesPerThread);
  return static_cast<unsigned>(std::min<std::uint64_t>({cores, kMostThreads, bySize}));
}

std::optional<std::string> scanInParallel(platform::File& file, const ScanRequest& request,
                                          unsigned threads, ScanResult& result) {
  // Each thread steps kScanLanes parts side by side. Positions past
  // fileLength - 4 have no field, so the parts end 3 bytes before the end.
  const std::uint64_t positions = request.fileLength - 3;
  const std::vector<FileRange> parts = splitEvenly(positions, threads * unsigned{kScanLanes});

  // First the values of each part, with the fast kernels; then each part
  // knows the running values at its start.
  std::vector<ScanStart> starts(parts.size());
  if (auto failed = inParallel(threads, [&](unsigned t) -> std::optional<std::string> {
        for (std::size_t i = t * kScanLanes; i < (t + 1) * kScanLanes; ++i) {
          auto read = readRange(file, parts[i], [&](std::span<const std::uint8_t> piece) {
            starts[i].crc32 = checksum::update(Method::crc32, starts[i].crc32, piece);
            starts[i].sum32 = checksum::update(Method::sum32, starts[i].sum32, piece);
          });
          if (read) return read;
        }
        return std::nullopt;
      })) {
    return failed;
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

  constexpr std::size_t kLaneBuffer = kThreadBufferSize / kScanLanes;
  std::vector<ScanResult> found(parts.size());
  if (auto failed = inParallel(threads, [&](unsigned t) -> std::optional<std::string> {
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
            if (auto read = readExactly(file, at, std::span(buffers[l]).first(count + 3)))
              return read;
            lanes.push_back(&scanners[l]);
            data.push_back(buffers[l].data());
          }
          if (lanes.empty()) break;
          scanTogether(lanes, data, count);
        }
        for (std::size_t l = 0; l < kScanLanes; ++l)
          found[t * kScanLanes + l] = scanners[l].finish();
        return std::nullopt;
      })) {
    return failed;
  }
  result = mergeScans(found);
  return std::nullopt;
}

// Block mode splits between blocks, whole mode anywhere in the image; the
// trailer is read on its own and judged against the parts' values combined.
std::optional<std::string> verifyInParallel(platform::File& file, const Params& params,
                                            std::uint64_t fileLength, unsigned threads,
                                            Verdict& verdict) {
  verdict.imageLength = layout::imageLengthOf(fileLength, params.blockSize).value_or(0);
  verdict.blockCount = layout::blockCount(verdict.imageLength, params.blockSize);
  const std::uint64_t trailerAt = fileLength - layout::kChecksumSize;
  std::vector<FileRange> ranges;
  if (params.blockSize == 0) {
    ranges = splitEvenly(verdict.imageLength, threads);
  } else {
    for (const FileRange& blocks : splitEvenly(verdict.blockCount, threads)) {
      auto startOf = [&](std::uint64_t block) {
        return block == verdict.blockCount
                   ? trailerAt
                   : layout::blockAt(verdict.imageLength, params.blockSize, block).fileOffset;
      };
      ranges.push_back({startOf(blocks.begin), startOf(blocks.end)});
    }
  }
  std::vector<Verifier> parts;
  for (const FileRange& range : ranges) parts.emplace_back(params, fileLength, range);
  if (auto failed = inParallel(threads, [&](unsigned i) {
        return readRange(file, ranges[i],
                         [&](std::span<const std::uint8_t> piece) { parts[i].feed(piece); });
      })) {
    return failed;
  }
  std::uint32_t image = 0;
  for (const Verifier& part : parts) {
    verdict.faults.addAll(part.faults());
    image = checksum::combine(params.method, image, part.imageValue(), part.imageBytes());
  }
  std::uint8_t field[4];
  if (auto failed = readExactly(file, trailerAt, field)) return failed;
  verdict.trailer = layout::storedChecksum(field, params.order);
  if (verdict.trailer != image) {
    verdict.faults.add({FaultKind::trailer, 0, trailerAt, verdict.trailer, image});
  }
  return std::nullopt;
}

}  // namespace checker
