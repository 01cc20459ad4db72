// SPDX-License-Identifier: Apache-2.0
// The checker against an independent model of the format, on a file system in
// memory: its verifier fed whole, in random pieces and byte by byte; the
// threaded passes against one verifier; detection whatever the data; and
// every failure of an extraction staged where it hurts.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <random>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "checker/check.h"
#include "checker/extraction/extract.h"
#include "checker/finding/detect.h"
#include "checker/finding/find.h"
#include "checker/judging/judge.h"
#include "checker/report.h"
#include "checker/threads.h"
#include "format_model.h"
#include "layout/names.h"
#include "memory_disk.h"

namespace checker {
namespace {

// What the user reads of the report's failure, if it has one.
std::optional<std::string> failureLine(const FileReport& report) {
  if (!report.failure) return std::nullopt;
  return failureText(*report.failure);
}

using Bytes = std::vector<std::uint8_t>;
using checksum::Method;
using layout::ByteOrder;
using platform::FileKind;
using platform::testing::MemoryDisk;

Bytes randomBytes(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  Bytes bytes(size);
  for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
  return bytes;
}

// ---- The model (tests/support/format_model.h), in the checker's terms -------

Bytes modelUpgradeFile(const Bytes& image, const Params& params) {
  return model::upgradeFile(image, params.method, params.order, params.blockSize);
}

// Every fault of the file under the parameters, in file order; the file's
// length must suit them.
std::vector<Fault> modelFaults(const Bytes& file, const Params& params) {
  std::vector<Fault> faults;
  const std::size_t imageLength = model::imageLength(file.size(), params.blockSize).value();
  Bytes image;
  std::size_t at = 0;
  if (params.blockSize == 0) {
    image.assign(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(imageLength));
    at = imageLength;
  }
  for (std::uint64_t block = 0; image.size() < imageLength; ++block) {
    const std::size_t n =
        std::min(static_cast<std::size_t>(params.blockSize), imageLength - image.size());
    const std::uint32_t computed = model::checksum(params.method, std::span(file).subspan(at, n));
    image.insert(image.end(), file.begin() + static_cast<std::ptrdiff_t>(at),
                 file.begin() + static_cast<std::ptrdiff_t>(at + n));
    at += n;
    const std::uint32_t stored = model::field(file, at, params.order);
    if (stored != computed) faults.push_back({FaultKind::block, block, at, stored, computed});
    at += 4;
  }
  const std::uint32_t computed = model::checksum(params.method, image);
  const std::uint32_t stored = model::field(file, at, params.order);
  if (stored != computed) faults.push_back({FaultKind::trailer, 0, at, stored, computed});
  return faults;
}

Faults asFaults(const std::vector<Fault>& list) {
  Faults faults;
  for (const Fault& fault : list) faults.add(fault);
  return faults;
}

// A file with some faults: a few bytes flipped here and there.
Bytes damaged(Bytes file, unsigned seed) {
  std::mt19937 random(seed);
  for (int i = 0; i < 14; ++i)
    file[random() % file.size()] ^= static_cast<std::uint8_t>(1u << (random() % 8));
  return file;
}

const Params kLayouts[] = {
    {Method::crc32, ByteOrder::little, 0},    {Method::sum32, ByteOrder::big, 0},
    {Method::crc32, ByteOrder::big, 1},       {Method::sum32, ByteOrder::little, 7},
    {Method::crc32, ByteOrder::little, 511},  {Method::crc32, ByteOrder::big, 512},
    {Method::sum32, ByteOrder::little, 1024}, {Method::crc32, ByteOrder::little, 4096},
};

// ---- The verifier, whole, in pieces and byte by byte --------------------------

enum class Pieces { whole, random, byteByByte };

Verdict verifyInPieces(const Bytes& file, const Params& params, Pieces pieces, unsigned seed) {
  const std::uint64_t imageLength = layout::imageLengthOf(file.size(), params.blockSize).value();
  const FileRange body = splitBody(params, imageLength, 1).front();
  BodyVerifier verifier(params, imageLength, body);
  std::mt19937 random(seed);
  for (std::size_t at = 0; at < file.size();) {
    std::size_t n = pieces == Pieces::whole        ? file.size()
                    : pieces == Pieces::byteByByte ? 1
                                                   : 1 + random() % 3000;
    n = std::min(n, file.size() - at);
    verifier.feed(std::span(file).subspan(at, n));  // bytes past the body are not taken
    at += n;
  }
  Verdict verdict{verifier.faults(), 0, imageLength,
                  layout::blockCount(imageLength, params.blockSize)};
  verdict.trailer = judgeTrailer(params, std::span(file).last<4>(), file.size(),
                                 verifier.imageValue(), verdict.faults);
  return verdict;
}

TEST(BodyVerifier, AgreesWithTheModelHoweverTheBytesArrive) {
  unsigned seed = 1;
  for (const Params& params : kLayouts) {
    for (std::size_t length : {std::size_t{0}, std::size_t{1},
                               static_cast<std::size_t>(params.blockSize), std::size_t{5000}}) {
      const Bytes good = modelUpgradeFile(randomBytes(length, seed), params);
      for (const Bytes& file : {good, damaged(good, seed)}) {
        const Faults expected = asFaults(modelFaults(file, params));
        for (Pieces pieces : {Pieces::whole, Pieces::random, Pieces::byteByByte}) {
          const Verdict verdict = verifyInPieces(file, params, pieces, ++seed);
          EXPECT_EQ(verdict.faults, expected) << checksum::methodWord(params.method)
                                              << " B=" << params.blockSize << " L=" << length;
        }
      }
    }
  }
}

// ---- The threaded passes --------------------------------------------------------

// Parts of the file meet where the scan steps from one lane, or one thread,
// to the next; candidates planted all over must all be found, in order.
TEST(ScanInParallel, FindsWhatOneScannerFinds) {
  // Without a zero run, and with one that ends past a part's start, whose
  // positions are not scanned.
  for (const std::size_t zeros : {std::size_t{0}, std::size_t{(1u << 20) + 5}}) {
    Bytes bytes = randomBytes((5u << 20) + 1234, 7);
    const std::uint64_t length = bytes.size();
    std::size_t planted = 0;
    const std::uint64_t mib = 1 << 20;
    // In order, 4 bytes apart or more: each field covers the bytes before it.
    const std::uint64_t positions[] = {
        1,         9, 4096, 65537, mib - 2, 2 * mib + 5, length / 2 + 1, 3 * mib + 99, length - 300,
        length - 4};
    std::fill_n(bytes.begin(), zeros, 0);
    for (std::uint64_t at : positions) {
      if (at < zeros) continue;
      if (at != length - 4) {
        auto image = layout::imageLengthOf(length, at);
        if (!image || *image < at) continue;
      }
      const Method method = planted % 2 ? Method::sum32 : Method::crc32;
      const ByteOrder order = planted % 3 ? ByteOrder::little : ByteOrder::big;
      auto field = layout::checksumBytes(
          checksum::compute(method, {bytes.data(), static_cast<std::size_t>(at)}), order);
      std::copy(field.begin(), field.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
      ++planted;
    }
    ASSERT_GE(planted, zeros == 0 ? 8u : 4u);
    MemoryDisk disk;
    disk.add("f", bytes);
    auto file = disk.openForReading("f").value();
    ScanRequest request{length};
    request.zeroRun = zeros;
    const ScanResult expected = scanFile(request, bytes);
    EXPECT_GE(expected.candidates.size(), planted);
    for (unsigned threads : {1u, 3u, 8u}) {
      auto result = scanInParallel(*file, request, threads);
      ASSERT_TRUE(result) << threads;
      EXPECT_EQ(*result, expected) << zeros << " zeros, " << threads << " threads";
    }
  }
}

// The scan skips the zero run for every method: the value of its zeros is 0
// only after a multiple of the method's period, and that is the least such
// length (2^32 - 1 for CRC-32, whose register goes through every non-zero
// state; 1 for the byte sum).
TEST(ScanInParallel, TheValueOfZerosComesBackToZeroOnlyAfterItsPeriod) {
  for (const checksum::MethodEntry& method : checksum::methods()) {
    SCOPED_TRACE(method.word);
    for (std::size_t n : {0u, 1u, 2u, 7u, 1000u, 4099u}) {
      const Bytes zeros(n, 0);
      EXPECT_EQ(valueOfZeros(method, n), model::checksum(method.method, zeros)) << n;
    }
    const std::uint64_t period = method.zerosPeriod;
    EXPECT_EQ(valueOfZeros(method, period), 0u);
    EXPECT_EQ(valueOfZeros(method, 3 * period), 0u);
    for (std::uint64_t prime : {3u, 5u, 17u, 257u, 65537u}) {
      if (period % prime == 0) {
        EXPECT_NE(valueOfZeros(method, period / prime), 0u) << prime;
      }
    }
  }
}

// The parts' faults, in order, and the trailer judged by their values combined.
TEST(VerifyInParallel, GivesTheModelsFaults) {
  for (const Params& params : kLayouts) {
    const Bytes file = damaged(modelUpgradeFile(randomBytes((3u << 20) + 77, 11), params), 5);
    const std::vector<Fault> all = modelFaults(file, params);
    const Faults expected = asFaults(all);
    MemoryDisk disk;
    disk.add("f", file);
    auto open = disk.openForReading("f").value();
    for (unsigned threads : {1u, 3u, 8u}) {
      auto verdict = verifyInParallel(*open, params, file.size(), threads);
      ASSERT_TRUE(verdict);
      EXPECT_EQ(verdict->faults, expected) << params.blockSize << ", " << threads << " threads";
      // Cut short at a limit of faults, and whole below it.
      EXPECT_EQ(verifyUpTo(*open, params, file.size(), threads, expected.total + 1), verdict);
      auto first = verifyUpTo(*open, params, file.size(), threads, 1);
      ASSERT_TRUE(first);
      EXPECT_GE(first->faults.total, 1u);
      EXPECT_NE(std::ranges::find(all, first->faults.first.front()), all.end());
    }
  }
}

// Layouts verified beside the scan get the model's faults too, whether a
// part holds many blocks or none, valid or damaged; the scan is the same.
TEST(ScanAndVerify, GivesTheModelsFaultsBesideTheScan) {
  const Bytes image = randomBytes((6u << 20) + 5, 12);
  for (const Params& params :
       {Params{Method::crc32, ByteOrder::little, 1024}, Params{Method::sum32, ByteOrder::big, 7},
        Params{Method::crc32, ByteOrder::big, 2u << 20}}) {
    for (bool broken : {false, true}) {
      Bytes file = modelUpgradeFile(image, params);
      if (broken) file = damaged(std::move(file), 6);
      const Faults expected = asFaults(modelFaults(file, params));
      MemoryDisk disk;
      disk.add("f", file);
      auto open = disk.openForReading("f").value();
      const ScanRequest request{file.size()};
      const ScanResult scan = scanInParallel(*open, request, 1).value();
      const Params other{Method::sum32, ByteOrder::little, 4096};
      for (unsigned threads : {1u, 3u, 8u}) {
        auto both = scanAndVerify(*open, request, threads, {params, other});
        ASSERT_TRUE(both);
        EXPECT_EQ(both->scan, scan);
        ASSERT_EQ(both->verdicts.size(), 2u);
        EXPECT_EQ(both->verdicts[0].faults, expected)
            << params.blockSize << ", " << threads << " threads";
        EXPECT_EQ(both->verdicts[0], verifyInParallel(*open, params, file.size(), 1).value());
        EXPECT_EQ(both->verdicts[1], verifyInParallel(*open, other, file.size(), 1).value());
      }
    }
  }
}

// The scan and the layouts beside it take each byte from one read, whatever
// the threads: only the 3 bytes past each segment's end, which its last
// fields need, and the trailer are read again.
TEST(ScanAndVerify, ReadsTheFileOnce) {
  const Params blocks{Method::crc32, ByteOrder::little, 1024};
  const Params large{Method::sum32, ByteOrder::big, 2u << 20};
  // Blocks of 2 MiB go on over several segments.
  const Bytes file = modelUpgradeFile(randomBytes((7u << 20) + 3, 13), large);
  for (unsigned threads : {1u, 3u, 8u}) {
    MemoryDisk disk;
    disk.add("f", file);
    std::atomic<std::uint64_t> read = 0;
    disk.beforeRead = [&](MemoryDisk&, std::uint64_t sofar) { read = sofar; };
    auto open = disk.openForReading("f").value();
    auto both = scanAndVerify(*open, ScanRequest{file.size()}, threads, {large, blocks});
    ASSERT_TRUE(both) << threads;
    std::uint8_t byte;
    (void)open->readAt(0, {&byte, 1});  // the count so far, from the hook
    EXPECT_GE(read.load(), file.size()) << threads;
    EXPECT_LE(read.load(), file.size() + file.size() / 4096) << threads << " threads";
    EXPECT_EQ(both->verdicts[0].faults.total, 0u);
    EXPECT_EQ(both->verdicts[0], verifyInParallel(*open, large, file.size(), 1).value());
  }
}

// A read that fails in the middle of the scan fails it, on every thread count:
// the threads that wait for its segment stop too.
TEST(ScanAndVerify, AReadThatFailsStopsEveryThread) {
  const Params params{Method::crc32, ByteOrder::little, 1024};
  const Bytes file = modelUpgradeFile(randomBytes((6u << 20) + 1, 14), params);
  for (std::uint64_t at :
       {std::uint64_t{5}, std::uint64_t{3u << 20}, std::uint64_t{file.size() - 2}}) {
    for (unsigned threads : {1u, 3u, 8u}) {
      MemoryDisk disk;
      disk.add("f", file);
      auto open = disk.openForReading("f").value();
      disk.faults.failReadAt = at;
      auto both = scanAndVerify(*open, ScanRequest{file.size()}, threads, {params});
      ASSERT_FALSE(both) << at << ", " << threads << " threads";
      EXPECT_NE(failureText(both.error()).find("read fault"), std::string::npos)
          << failureText(both.error());
    }
  }
}

// Threads read through handles of their own; once the name leads to another
// file, all read the one that was opened, and judge it as before.
TEST(VerifyInParallel, ThreadsReadTheFileThatWasOpened) {
  const Params params{Method::crc32, ByteOrder::little, 1024};
  const Bytes file = damaged(modelUpgradeFile(randomBytes((1u << 20) + 5, 12), params), 6);
  const Faults expected = asFaults(modelFaults(file, params));
  for (bool replaced : {false, true}) {
    MemoryDisk disk;
    disk.add("f", file);
    disk.add("other", modelUpgradeFile(randomBytes((1u << 20) + 5, 13), params));
    auto open = disk.openRegularForReading("f").value();
    if (replaced) {
      ASSERT_TRUE(disk.renameReplacing("other", "f"));
    }
    auto verdict = verifyInParallel(*open, params, file.size(), 4);
    ASSERT_TRUE(verdict);
    EXPECT_EQ(verdict->faults, expected) << replaced;
    EXPECT_EQ(disk.reopens(), replaced ? 0 : 4) << replaced;
  }
}

// Where the system gives fewer threads than asked, or none, the threads it
// gave are joined and the calling thread does the rest: every part runs once,
// and the first failure still wins.
TEST(InParallel, OutOfMemoryOnAnyThreadIsATypedFailure) {
  // Part 0 runs on a thread of its own, part 2 on the calling thread.
  for (unsigned throwing : {0u, 2u}) {
    const Outcome outcome = inParallel(3, [&](unsigned i) -> Outcome {
      if (i == throwing) throw std::bad_alloc();
      return {};
    });
    ASSERT_FALSE(outcome) << throwing;
    EXPECT_EQ(outcome.error().kind, FailureKind::outOfMemory) << throwing;
  }
}

TEST(InParallel, DoesTheWorkOfThreadsThatCannotStart) {
  for (unsigned given : {0u, 1u, 3u, 5u}) {
    unsigned started = 0;
    const ThreadStarter start = [&](std::function<void()> task) {
      if (started == given)
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      ++started;
      return std::jthread(std::move(task));
    };
    std::vector<std::atomic<int>> runs(6);
    const Outcome outcome = inParallel(
        6,
        [&](unsigned i) -> Outcome {
          ++runs[i];
          if (i >= 2) return std::unexpected(refusal("part " + std::to_string(i)));
          return {};
        },
        start);
    EXPECT_EQ(started, given);
    for (std::size_t i = 0; i < runs.size(); ++i)
      EXPECT_EQ(runs[i].load(), 1) << given << ", part " << i;
    ASSERT_FALSE(outcome) << given;
    EXPECT_EQ(failureText(outcome.error()), "part 2") << given;
  }
}

// ---- Detection: a valid file is never called INVALID ----------------------------

FileReport check(MemoryDisk& disk, const std::string& name, const CheckOptions& options = {}) {
  return checkFile(disk, name, options, {name});
}

std::string finalName(const Bytes& file, const Params& params) {
  return layout::finalName(
      layout::provisionalName("img.bin", checksum::methodWord(params.method)),
      layout::checksumTag(model::field(file, file.size() - 4, params.order), params.order));
}

TEST(Detection, FindsTheLayoutWhateverTheData) {
  struct Data {
    const char* what;
    Bytes image;
  };
  auto withPrefix = [](std::size_t zeros, std::uint8_t fill, std::size_t rest) {
    Bytes image(zeros, fill);
    Bytes tail = randomBytes(rest, 3);
    image.insert(image.end(), tail.begin(), tail.end());
    return image;
  };
  const Data data[] = {
      {"16 zeros, then random", withPrefix(16, 0, 5000)},
      {"64 zeros, then random", withPrefix(64, 0, 5000)},
      {"3000 zeros, then random", withPrefix(3000, 0, 20000)},
      {"all 0xFF", Bytes(9000, 0xFF)},
      {"a repeated pattern",
       [] {
         Bytes image;
         for (int i = 0; i < 3000; ++i) image.push_back(static_cast<std::uint8_t>("fwseal"[i % 6]));
         return image;
       }()},
  };
  for (const Data& d : data) {
    for (const Params& params :
         {Params{Method::sum32, ByteOrder::little, 1024}, Params{Method::sum32, ByteOrder::big, 0},
          Params{Method::crc32, ByteOrder::little, 256},
          Params{Method::crc32, ByteOrder::big, 0}}) {
      const Bytes file = modelUpgradeFile(d.image, params);
      MemoryDisk disk;
      const std::string name = finalName(file, params);
      disk.add(name, file);
      const FileReport report = check(disk, name);
      ASSERT_FALSE(failureLine(report)) << d.what << ": " << *failureLine(report);
      EXPECT_TRUE(report.ok()) << d.what << ": " << textLine(report);
      // The true layout is the one reported or among the valid ones.
      bool listed = report.params == params ||
                    std::ranges::find(report.alsoValid, params) != report.alsoValid.end();
      EXPECT_TRUE(listed || report.alsoValidCount > report.alsoValid.size())
          << d.what << ", B=" << params.blockSize << ": " << textLine(report);
    }
  }
}

// An image of zeros verifies under a great many layouts; where they are too
// many to examine, the checker says it cannot tell, and never INVALID.
TEST(Detection, SaysWhenItCannotTell) {
  const Params params{Method::sum32, ByteOrder::little, 1024};
  const Bytes file = modelUpgradeFile(Bytes(300000, 0), params);
  MemoryDisk disk;
  disk.add("zeros.bin.sum32", file);
  const FileReport report = check(disk, "zeros.bin.sum32");
  if (failureLine(report)) {
    EXPECT_NE(failureLine(report)->find("cannot tell its layout"), std::string::npos)
        << *failureLine(report);
    EXPECT_NE(failureLine(report)->find("give -s"), std::string::npos);
  } else {
    EXPECT_TRUE(report.ok()) << textLine(report);
  }
  CheckOptions given;
  given.blockSize = 1024;
  EXPECT_TRUE(check(disk, "zeros.bin.sum32", given).ok());
}

// INVALID only when no layout verifies: the best guess is the true layout.
TEST(Detection, InvalidMeansNoLayoutVerifies) {
  const Params params{Method::crc32, ByteOrder::little, 1024};
  Bytes image(64, 0);
  Bytes tail = randomBytes(5000, 9);
  image.insert(image.end(), tail.begin(), tail.end());
  Bytes file = modelUpgradeFile(image, params);
  file[3000] ^= 1;
  MemoryDisk disk;
  disk.add("z.bin.crc32", file);
  const FileReport report = check(disk, "z.bin.crc32");
  ASSERT_FALSE(failureLine(report));
  EXPECT_FALSE(report.ok());
  EXPECT_EQ(report.params, params) << textLine(report);
  EXPECT_EQ(report.faults.first, modelFaults(file, params));
}

// Every sum32 layout under which the file is valid, from the format's
// definition: each block size whose length the file suits, checked in full.
std::vector<Params> modelValidSum32(const Bytes& file) {
  std::vector<Params> valid;
  const std::size_t body = file.size() - 4;
  for (std::size_t blockSize = 1; blockSize + 8 <= file.size(); ++blockSize) {
    const std::size_t rest = body % (blockSize + 4);
    if (rest != 0 && rest <= 4) continue;
    for (ByteOrder order : {ByteOrder::little, ByteOrder::big}) {
      if (modelFaults(file, {Method::sum32, order, blockSize}).empty())
        valid.push_back({Method::sum32, order, blockSize});
    }
  }
  for (ByteOrder order : {ByteOrder::little, ByteOrder::big}) {
    if (modelFaults(file, {Method::sum32, order, 0}).empty())
      valid.push_back({Method::sum32, order, 0});
  }
  return valid;
}

// A leading run of zeros makes every sum32 layout whose first block lies in
// it a candidate; they are decided from the first block past the run, and
// the verdict is the model's: every valid layout counted, the smallest block
// size reported, and INVALID only when none is valid.
TEST(Detection, DecidesTheLayoutsOfALeadingZeroRunAsTheModelDoes) {
  auto zerosThen = [](std::size_t zeros, std::size_t rest, unsigned seed) {
    Bytes bytes(zeros, 0);
    const Bytes tail = randomBytes(rest, seed);
    bytes.insert(bytes.end(), tail.begin(), tail.end());
    return bytes;
  };
  struct Case {
    const char* what;
    Bytes file;
  };
  Bytes damagedBlocks =
      modelUpgradeFile(zerosThen(1024, 2000, 5), {Method::sum32, ByteOrder::little, 64});
  damagedBlocks[1700] ^= 4;
  // 125 blocks of zeros: the field of block 125 is at 126 x 40 - 4, so
  // every step B + 4 that divides 5040 has its deciding field there, and
  // they are too many to verify one by one: the sieve goes on with them.
  const Bytes manySurvivors =
      modelUpgradeFile(zerosThen(4500, 3000, 7), {Method::sum32, ByteOrder::little, 36});
  {
    ScanRequest request{manySurvivors.size()};
    request.methods.reset(checksum::indexOf(Method::crc32));
    const ScanResult scan = scanFile(request, manySurvivors);
    request.zeroRun = static_cast<std::uint64_t>(
        std::ranges::find_if(manySurvivors, [](std::uint8_t byte) { return byte != 0; }) -
        manySurvivors.begin());
    EXPECT_EQ(request.zeroRun, 5000u);
    const ZeroRunFamily family = decideZeroRun(request, scan, std::span(manySurvivors).last<4>());
    EXPECT_GT(family.toSieve.size(), kFewEnough);
  }
  Bytes trailerNotZero(3000, 0);
  trailerNotZero.back() = 1;
  const Case cases[] = {
      {"12 zeros, then random bytes", zerosThen(12, 3000, 1)},
      {"zeros, then random, whole mode",
       modelUpgradeFile(zerosThen(1000, 2000, 2), {Method::sum32, ByteOrder::big, 0})},
      {"all zeros", Bytes(3000, 0)},
      {"blocks of 64 past 1024 zeros",
       modelUpgradeFile(zerosThen(1024, 2000, 3), {Method::sum32, ByteOrder::little, 64})},
      {"blocks of 100 past 1024 zeros, big-endian",
       modelUpgradeFile(zerosThen(1024, 2000, 4), {Method::sum32, ByteOrder::big, 100})},
      {"a short last block past 2000 zeros",
       modelUpgradeFile(zerosThen(2000, 7, 5), {Method::sum32, ByteOrder::little, 1500})},
      {"a full last block past 2000 zeros",
       modelUpgradeFile(zerosThen(1990, 10, 6), {Method::sum32, ByteOrder::little, 1000})},
      {"blocks of 36 past 4500 zeros, whose deciding field 5040 divisors share", manySurvivors},
      {"a bad block past 1024 zeros", damagedBlocks},
      {"zeros, but not the trailer", trailerNotZero},
  };
  for (const Case& c : cases) {
    std::vector<Params> valid = modelValidSum32(c.file);
    std::ranges::stable_sort(valid, reportedBefore);
    MemoryDisk disk;
    disk.add("z.sum32", c.file);
    const FileReport report = check(disk, "z.sum32");
    ASSERT_FALSE(failureLine(report)) << c.what << ": " << *failureLine(report);
    EXPECT_EQ(report.unverified, 0u) << c.what;
    if (valid.empty()) {
      EXPECT_FALSE(report.ok()) << c.what << ": " << textLine(report);
      continue;
    }
    ASSERT_TRUE(report.ok()) << c.what << ": " << textLine(report);
    EXPECT_EQ(report.alsoValidCount + 1, valid.size()) << c.what << ": " << textLine(report);
    EXPECT_EQ(report.params.blockSize, valid.front().blockSize) << c.what;
    std::vector<Params> reported{report.params};
    reported.insert(reported.end(), report.alsoValid.begin(), report.alsoValid.end());
    EXPECT_EQ(reported.size(), std::min(valid.size(), kLayoutsListed + 1)) << c.what;
    for (const Params& params : reported) {
      // Among the model's, and among its smallest block sizes.
      EXPECT_NE(std::ranges::find(valid, params), valid.end())
          << c.what << ", B=" << params.blockSize;
      EXPECT_LE(reportedBefore(valid[reported.size() - 1], params), false) << c.what;
    }
  }
  // The damaged one: its true layout is the guess, with the model's faults.
  MemoryDisk disk;
  disk.add("z.sum32", damagedBlocks);
  const FileReport report = check(disk, "z.sum32");
  EXPECT_EQ(report.params, (Params{Method::sum32, ByteOrder::little, 64})) << textLine(report);
  EXPECT_EQ(report.faults.first, modelFaults(damagedBlocks, report.params));
}

// ---- What the file is -----------------------------------------------------------

TEST(CheckFile, RefusesWhatIsNoUpgradeFile) {
  MemoryDisk disk;
  disk.add("fifo", {}, FileKind::other);
  disk.add("dir", {}, FileKind::directory);
  disk.add("one", {7});
  disk.add("three", {7, 8, 9});
  disk.add("empty", {});
  disk.add("app.bin.md5[0123abcd]", {1, 2, 3, 4, 5});
  const std::pair<const char*, const char*> cases[] = {
      {"fifo", "not a regular file"},
      {"dir", "is a directory"},
      {"one", "1 byte: too short for an upgrade file, whose trailer alone takes 4"},
      {"three", "3 bytes: too short for an upgrade file, whose trailer alone takes 4"},
      {"empty", "empty: an upgrade file holds at least its 4-byte trailer"},
      {"missing", "open: no such file"},
      {"app.bin.md5[0123abcd]",
       "the name ends in \"]\" but not in .sum32[TAG] or .crc32[TAG]; give -t to check it anyway"},
  };
  for (const auto& [name, message] : cases) {
    EXPECT_EQ(failureLine(check(disk, name)), message) << name;
  }
}

TEST(CheckFile, AFileThatNoLayoutSuitsNamesTheOptionsThatWouldShowItsFaults) {
  MemoryDisk disk;
  disk.add("f.bin", randomBytes(2000, 5));  // no layout's checksums agree
  auto given = [](std::optional<Method> method, std::optional<ByteOrder> order,
                  std::optional<std::uint64_t> blockSize) {
    CheckOptions options;
    options.method = method;
    options.order = order;
    options.blockSize = blockSize;
    return options;
  };
  const std::pair<CheckOptions, const char*> cases[] = {
      {given({}, {}, {}), "(give -t, -e and -s to see each fault)"},
      {given(Method::sum32, {}, {}), "(give -e and -s too to see each fault)"},
      {given(Method::sum32, ByteOrder::little, {}), "(give -s too to see each fault)"},
  };
  for (const auto& [options, hint] : cases) {
    const FileReport report = check(disk, "f.bin", options);
    EXPECT_FALSE(report.found);
    EXPECT_NE(textLine(report).find(hint), std::string::npos) << textLine(report);
  }
}

TEST(CheckFile, AFileThatChangesWhileItIsReadIsNotJudged) {
  const Params params{Method::crc32, ByteOrder::big, 100};
  const Bytes file = modelUpgradeFile(randomBytes(20000, 4), params);
  // In the scan, in the verification, and in the extraction's pass.
  for (std::uint64_t when :
       {std::uint64_t{10}, std::uint64_t{file.size() + 10}, std::uint64_t{2 * file.size() + 10}}) {
    MemoryDisk disk;
    auto node = disk.add("f.crc32", file);
    disk.beforeRead = [&, when](MemoryDisk&, std::uint64_t read) {
      if (read >= when && node->data.size() == file.size()) node->data.push_back(0);
    };
    CheckOptions options;
    options.extract = "out";
    const FileReport report = check(disk, "f.crc32", options);
    EXPECT_EQ(report.failure, failureOf(FailureKind::fileChanged))
        << when << ": " << textLine(report);
    EXPECT_FALSE(disk.content("out")) << when;
    EXPECT_EQ(disk.names.size(), 1u) << "no temporary file left";
  }
}

// ---- Extraction -----------------------------------------------------------------

struct ExtractionFixture {
  Params params{Method::crc32, ByteOrder::little, 64};
  Bytes image = randomBytes(1000, 8);
  Bytes file = modelUpgradeFile(image, params);
  MemoryDisk disk;
  ExtractionFixture() { disk.add("app.bin.crc32", file); }
  FileReport extract(const std::string& out) {
    CheckOptions options;
    options.extract = out;
    return checkFile(disk, "app.bin.crc32", options, {"app.bin.crc32"});
  }
  // Nothing but the upgrade file and what the case made itself.
  bool noTemporaryLeft() const {
    return std::ranges::none_of(disk.names, [](const auto& entry) {
      return entry.first.find(".fwSealcheck-") != std::string::npos;
    });
  }
};

TEST(Extraction, WritesTheImageOfAValidFile) {
  ExtractionFixture f;
  const FileReport report = f.extract("dir/out.bin");
  EXPECT_TRUE(report.ok()) << failureLine(report).value_or("");
  EXPECT_EQ(report.extractedTo, "dir/out.bin");
  EXPECT_EQ(f.disk.content("dir/out.bin"), f.image);
  EXPECT_TRUE(f.noTemporaryLeft());
  EXPECT_EQ(f.disk.lengthsReserved, std::vector<std::uint64_t>{f.image.size()});
  // Space that cannot be set aside changes nothing.
  ExtractionFixture g;
  g.disk.faults.failReserve = "not supported";
  EXPECT_TRUE(g.extract("out.bin").ok());
  EXPECT_EQ(g.disk.content("out.bin"), g.image);
}

TEST(Extraction, RefusesWhatIsNotARegularFileAndLeavesIt) {
  for (FileKind kind : {FileKind::other, FileKind::directory}) {
    ExtractionFixture f;
    auto node = f.disk.add("out", {1, 2, 3}, kind);
    const FileReport report = f.extract("out");
    EXPECT_EQ(failureLine(report), kind == FileKind::other ? "extract to out: not a regular file"
                                                           : "extract to out: is a directory");
    EXPECT_EQ(f.disk.names.at("out"), node);
    EXPECT_EQ(node->data, (Bytes{1, 2, 3}));
    EXPECT_TRUE(f.noTemporaryLeft());
  }
}

TEST(Extraction, AnEmptyNameIsNoFileAndNothingIsWritten) {
  ExtractionFixture f;
  const FileReport report = f.extract("");
  EXPECT_EQ(failureLine(report),
            "extract to : " + std::string(platform::errorText(platform::fileNotFound())));
  EXPECT_TRUE(f.noTemporaryLeft());
}

TEST(Extraction, ReplacesALinkWithoutWritingThroughIt) {
  ExtractionFixture f;
  auto other = f.disk.add("precious", {42});
  f.disk.symlink("out", "precious");
  EXPECT_TRUE(f.extract("out").ok());
  EXPECT_EQ(f.disk.content("out"), f.image);
  EXPECT_EQ(other->data, Bytes{42});
  // A link to an input is refused.
  f.disk.symlink("link", "app.bin.crc32");
  EXPECT_EQ(failureLine(f.extract("link")), "extract to link: this name leads to an input");
  EXPECT_EQ(failureLine(f.extract("app.bin.crc32")),
            "extract to app.bin.crc32: this name leads to an input");
  EXPECT_EQ(f.disk.content("app.bin.crc32"), f.file);
}

TEST(Extraction, AFailureLeavesNoTemporaryFileAndNoOut) {
  struct Stage {
    const char* what;
    std::function<void(MemoryDisk&)> arm;
    const char* message;
  };
  const Stage stages[] = {
      {"write", [](MemoryDisk& d) { d.faults.failWriteAt = 100; }, "write "},
      {"create", [](MemoryDisk& d) { d.faults.failCreate = "no space"; }, "open "},
      {"close", [](MemoryDisk& d) { d.faults.failClose = true; }, "close "},
      {"rename", [](MemoryDisk& d) { d.faults.failRename = "no"; }, "rename "},
  };
  // With a file that has no name until it is complete, and with a named one.
  for (bool named : {false, true}) {
    for (const Stage& stage : stages) {
      ExtractionFixture f;
      f.disk.faults.noUnnamedFiles = named;
      stage.arm(f.disk);
      const FileReport report = f.extract("out");
      ASSERT_TRUE(failureLine(report)) << stage.what;
      EXPECT_EQ(failureLine(report)->rfind(stage.message, 0), 0u) << *failureLine(report);
      EXPECT_FALSE(f.disk.content("out")) << stage.what;
      EXPECT_TRUE(f.noTemporaryLeft()) << stage.what << (named ? ", named" : "");
    }
  }
}

TEST(Extraction, AStopSignalMidwayLeavesNoTemporaryFile) {
  for (bool named : {false, true}) {
    ExtractionFixture f;
    f.disk.faults.noUnnamedFiles = named;
    bool leftNothing = false;
    f.disk.beforeWrite = [&](MemoryDisk& disk, std::uint64_t written) {
      if (written < 500) return;
      disk.interrupt();  // what the signal handler does before the run ends
      leftNothing = f.noTemporaryLeft();
      disk.beforeWrite = nullptr;
    };
    (void)f.extract("out");
    EXPECT_TRUE(leftNothing) << (named ? "named" : "unnamed");
    // Once OUT has the image, a signal leaves it alone.
    ExtractionFixture g;
    g.disk.faults.noUnnamedFiles = named;
    EXPECT_TRUE(g.extract("out").ok());
    g.disk.interrupt();
    EXPECT_EQ(g.disk.content("out"), g.image);
  }
}

TEST(Extraction, TheTemporariesOfKilledRunsGoAndThoseOfLivingOnesStay) {
  ExtractionFixture f;
  f.disk.faults.noUnnamedFiles = true;
  f.disk.add("dir/.fwSealcheck-999", Bytes(1000));                  // a killed run's
  f.disk.add("dir/.fwSealcheck-998-2", Bytes(10))->claimed = true;  // a living run's
  f.disk.add("dir/.fwSealcheck-notes", {1});
  f.disk.add("dir/keep", {2});
  f.disk.hardLink("dir/.fwSealcheck-997", "dir/keep");
  f.disk.add("other/.fwSealcheck-996", {3});
  f.disk.add("dir/.fwSealcheck-995", {4});  // a living run's, created but not held yet
  f.disk.running.insert(995);
  EXPECT_TRUE(f.extract("dir/out").ok());
  EXPECT_FALSE(f.disk.names.contains("dir/.fwSealcheck-999"));
  for (const char* stays :
       {"dir/.fwSealcheck-998-2", "dir/.fwSealcheck-notes", "dir/keep", "dir/.fwSealcheck-997",
        "other/.fwSealcheck-996", "dir/.fwSealcheck-995"}) {
    EXPECT_TRUE(f.disk.names.contains(stays)) << stays;
  }
}

// /dev/stdout, /dev/fd/1 and /proc/self/fd/1 are links to what standard
// output is; a rename must never replace them, nor a link to a device.
TEST(Extraction, ALinkToStandardOutputWritesThroughAndOtherLinksToDevicesAreRefused) {
  ExtractionFixture f;
  (void)f.disk.openStandardOutput();
  f.disk.symlink("dev/stdout", MemoryDisk::kStandardOutput);
  EXPECT_TRUE(extractsToStandardOutput(f.disk, "dev/stdout"));
  EXPECT_TRUE(f.extract("dev/stdout").ok());
  EXPECT_EQ(f.disk.names.at("dev/stdout")->kind, FileKind::symlink);
  EXPECT_EQ(f.disk.content(MemoryDisk::kStandardOutput), f.image);

  auto device = f.disk.add("dev/tty1", {}, FileKind::other);
  f.disk.symlink("console", "dev/tty1");
  EXPECT_FALSE(extractsToStandardOutput(f.disk, "console"));
  EXPECT_EQ(failureLine(f.extract("console")),
            "extract to console: this name leads to something that is not a regular file");
  EXPECT_EQ(f.disk.names.at("console")->kind, FileKind::symlink);
  EXPECT_TRUE(device->data.empty());
}

TEST(Extraction, NeedsOneImageWhenSeveralLayoutsFit) {
  // 4096 zero bytes are valid sum32 in whole mode and in blocks of many sizes.
  MemoryDisk disk;
  disk.add("zeros.sum32", Bytes(4096, 0));
  auto extract = [&](CheckOptions options) {
    options.extract = "out";
    return checkFile(disk, "zeros.sum32", options, {"zeros.sum32"});
  };
  FileReport report = extract({});
  ASSERT_TRUE(failureLine(report));
  EXPECT_EQ(
      failureLine(report)->rfind("cannot tell which image to extract: it is valid as sum32", 0), 0u)
      << *failureLine(report);
  EXPECT_NE(failureLine(report)->find("; give -s, -t and -e"), std::string::npos)
      << *failureLine(report);
  EXPECT_FALSE(disk.content("out"));
  CheckOptions orderOnly;
  orderOnly.order = ByteOrder::big;
  EXPECT_TRUE(extract(orderOnly).failure) << "the order does not pick an image";
  // A block size picks one image, whatever the order.
  CheckOptions whole;
  whole.blockSize = 0;
  report = extract(whole);
  EXPECT_TRUE(report.ok()) << failureLine(report).value_or("");
  EXPECT_EQ(disk.content("out"), Bytes(4092, 0));
}

TEST(Extraction, NeedsOneImageWhenLayoutsWereNotExamined) {
  // Bytes that agree with the sum before them every 4 positions give more
  // candidates than are kept; one that is dropped may be valid too, with an
  // image of its own.
  Bytes image{1};
  for (std::uint32_t sum = 1; image.size() < 300000;) {
    for (int i = 0; i < 4; ++i) image.push_back(static_cast<std::uint8_t>(sum >> (8 * i)));
    sum += (sum & 0xFFu) + (sum >> 8 & 0xFFu) + (sum >> 16 & 0xFFu) + (sum >> 24);
  }
  const Bytes tail = randomBytes(2000, 9);
  image.insert(image.end(), tail.begin(), tail.end());
  MemoryDisk disk;
  disk.add("zeros.sum32", modelUpgradeFile(image, {Method::sum32, ByteOrder::little, 0}));
  auto extract = [&](CheckOptions options) {
    options.extract = "out";
    return checkFile(disk, "zeros.sum32", options, {"zeros.sum32"});
  };
  FileReport report = extract({});
  ASSERT_TRUE(failureLine(report));
  EXPECT_NE(failureLine(report)->find("not examined; give -s, -t and -e"), std::string::npos)
      << *failureLine(report);
  EXPECT_FALSE(disk.content("out"));
  CheckOptions whole;
  whole.blockSize = 0;
  report = extract(whole);
  EXPECT_TRUE(report.ok()) << failureLine(report).value_or("");
  EXPECT_EQ(disk.content("out"), image);
}

TEST(Extraction, TheTemporaryNameIsShortAndBesideOut) {
  ExtractionFixture f;
  std::vector<std::string> created;
  const std::string out = "folder/" + std::string(244, 'x');
  f.disk.faults.failRename = "stop here";
  (void)f.extract(out);
  // The rename failed, so the temporary name is in the message.
  const FileReport report = f.extract(out);
  ASSERT_TRUE(failureLine(report));
  const std::string temporary =
      failureLine(report)->substr(7, failureLine(report)->find(' ', 7) - 7);
  EXPECT_EQ(temporary.rfind("folder/", 0), 0u) << temporary;
  EXPECT_LE(temporary.size() - 7, 32u) << temporary;
}

TEST(Extraction, ToStandardOutputOnlyOnceTheFileHasVerified) {
  ExtractionFixture f;
  EXPECT_TRUE(f.extract("-").ok());
  EXPECT_EQ(f.disk.content(MemoryDisk::kStandardOutput), f.image);
  EXPECT_TRUE(f.disk.lengthsReserved.empty()) << "standard output is not ours to set aside";

  ExtractionFixture bad;
  bad.disk.names.at("app.bin.crc32")->data[500] ^= 1;
  EXPECT_FALSE(bad.extract("-").ok());
  EXPECT_FALSE(bad.disk.content(MemoryDisk::kStandardOutput));
}

// ---- What the report says -------------------------------------------------------

TEST(Report, CallsValidOnlyWhatWasVerified) {
  // Tiny: valid under whole mode and blocks of 3 alike.
  const Bytes file = modelUpgradeFile({1, 2, 3}, {Method::sum32, ByteOrder::little, 3});
  MemoryDisk disk;
  disk.add("t.sum32", file);
  const FileReport report = check(disk, "t.sum32");
  ASSERT_TRUE(report.ok());
  EXPECT_EQ(report.alsoValidCount, report.alsoValid.size());
  const std::string line = textLine(report);
  EXPECT_EQ(line.find("not verified"), std::string::npos) << line;
  const std::string json = jsonLine(report);
  EXPECT_NE(json.find("\"also_valid_count\":" + std::to_string(report.alsoValidCount)),
            std::string::npos)
      << json;
}

}  // namespace
}  // namespace checker
