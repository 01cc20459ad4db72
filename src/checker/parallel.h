// Large files are read and checked by several threads side by side, each
// with a buffer of its own, through positional reads of one open file.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <thread>

#include "checker/detect.h"
#include "checker/verify.h"
#include "platform/disk.h"

namespace checker {

// One thread per 4 MiB, up to the CPUs this process may use and at most 8.
unsigned threadsFor(std::uint64_t length);

// What fails a pass: the read's message, or "the file changed while it was read".
using Failure = std::string;
inline constexpr const char* kChanged = "the file changed while it was read";
using Outcome = std::expected<void, Failure>;

// Starts a thread that runs the task, or throws std::system_error.
using ThreadStarter = std::function<std::jthread(std::function<void()>)>;

// Runs work(i) for every i below count: on threads of their own as far as
// start (by default std::jthread) gives them, the rest on the calling thread.
// The first failure, in the order of i, wins. Every thread started is joined
// before it returns.
Outcome inParallel(unsigned count, const std::function<Outcome(unsigned)>& work,
                   const ThreadStarter& start = {});

// Reads exactly buffer.size() bytes at the offset: a file that ends sooner
// has changed since its length was taken.
Outcome readExactly(platform::DiskFile& file, std::uint64_t offset, std::span<std::uint8_t> buffer);

// The scan for candidate layouts, over the whole file.
std::expected<ScanResult, Failure> scanInParallel(platform::DiskFile& file,
                                                  const ScanRequest& request, unsigned threads);

// The candidates narrowed down in one sequential pass (see Sieve), from
// start.position on.
std::expected<Sieve::Result, Failure> sieveFile(platform::DiskFile& file, std::uint64_t fileLength,
                                                const std::vector<Params>& candidates,
                                                const std::vector<Resumed>& resumed = {},
                                                const ScanStart& start = {});

// The length of the file's leading run of zero bytes, and its trailer.
struct FileEnds {
  std::uint64_t zeroRun = 0;
  std::array<std::uint8_t, 4> trailer{};
};
std::expected<FileEnds, Failure> readEnds(platform::DiskFile& file, std::uint64_t fileLength);

struct Verdict {
  Faults faults;
  std::uint32_t trailer = 0;  // as stored
  std::uint64_t imageLength = 0, blockCount = 0;
  bool operator==(const Verdict&) const = default;
};

// The scan, with layouts known before it (found in the file's first bytes)
// verified in full in the same reads: the file is then read once, not twice.
struct ScanAndVerdicts {
  ScanResult scan;
  std::vector<Verdict> verdicts;  // one per layout given, in its order
};
std::expected<ScanAndVerdicts, Failure> scanAndVerify(platform::DiskFile& file,
                                                      const ScanRequest& request, unsigned threads,
                                                      const std::vector<Params>& alongside);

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

}  // namespace checker
