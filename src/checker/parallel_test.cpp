#include "checker/parallel.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

namespace checker {
namespace {

using checksum::Method;
using layout::ByteOrder;

std::vector<std::uint8_t> randomBytes(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::vector<std::uint8_t> bytes(size);
  for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
  return bytes;
}

// The bytes in a file of their own, open for reading, removed afterwards.
class FileOnDisk {
 public:
  explicit FileOnDisk(const std::vector<std::uint8_t>& bytes)
      : path_(std::filesystem::temp_directory_path() /
              ("fwsealcheck-test-" + std::to_string(platform::processId()))) {
    std::ofstream(path_, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    file_.emplace(std::move(platform::openForReading(path_.string()).value()));
  }
  ~FileOnDisk() {
    file_.reset();
    std::filesystem::remove(path_);
  }
  platform::File& file() { return *file_; }

 private:
  std::filesystem::path path_;
  std::optional<platform::File> file_;
};

// Parts of the file meet where the scan steps from one lane, or one thread,
// to the next; candidates planted all over must all be found, in order.
TEST(ScanInParallel, FindsWhatOneScannerFinds) {
  std::vector<std::uint8_t> bytes = randomBytes((5u << 20) + 1234, 7);
  const std::uint64_t length = bytes.size();
  std::size_t planted = 0;
  const std::uint64_t mib = 1 << 20;
  // In order, 4 bytes apart or more: each field covers the bytes before it.
  const std::uint64_t positions[] = {
      1,         9, 4096, 65537, mib - 2, 2 * mib + 5, length / 2 + 1, 3 * mib + 99, length - 300,
      length - 4};
  for (std::uint64_t at : positions) {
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
  ASSERT_GE(planted, 8u);
  FileOnDisk disk(bytes);
  const ScanRequest request{length};
  const ScanResult expected = scanFile(request, bytes);
  EXPECT_GE(expected.candidates.size(), planted);
  for (unsigned threads : {1u, 3u, 8u}) {
    ScanResult result;
    ASSERT_FALSE(scanInParallel(disk.file(), request, threads, result)) << threads;
    EXPECT_EQ(result.candidates, expected.candidates) << threads << " threads";
    EXPECT_EQ(result.dropped, expected.dropped);
  }
}

// The parts' faults, in order, and the trailer judged by their values combined.
TEST(VerifyInParallel, GivesTheFaultsOfOneVerifier) {
  for (const Params params :
       {Params{Method::crc32, ByteOrder::big, 1000}, Params{Method::sum32, ByteOrder::little, 7},
        Params{Method::crc32, ByteOrder::little, 0}, Params{Method::sum32, ByteOrder::big, 0}}) {
    // Any bytes will do: the checksums mostly disagree, which is the point.
    std::vector<std::uint8_t> bytes = randomBytes((3u << 20) + 77, 11);
    bytes.resize(bytes.size() - bytes.size() % 4);  // a length that every B here suits
    const std::uint64_t length = bytes.size();
    ASSERT_TRUE(layout::imageLengthOf(length, params.blockSize));
    Verifier one(params, length);
    one.feed(bytes);
    FileOnDisk disk(bytes);
    for (unsigned threads : {1u, 3u, 8u}) {
      Verdict verdict;
      ASSERT_FALSE(verifyInParallel(disk.file(), params, length, threads, verdict));
      EXPECT_EQ(verdict.faults.total, one.faults().total) << threads;
      ASSERT_EQ(verdict.faults.first.size(), one.faults().first.size());
      for (std::size_t i = 0; i < verdict.faults.first.size(); ++i) {
        const Fault& a = verdict.faults.first[i];
        const Fault& b = one.faults().first[i];
        EXPECT_EQ(std::tie(a.kind, a.block, a.offset, a.stored, a.computed),
                  std::tie(b.kind, b.block, b.offset, b.stored, b.computed))
            << threads << " threads, fault " << i;
      }
      EXPECT_EQ(verdict.trailer, one.trailer());
    }
  }
}

}  // namespace
}  // namespace checker
