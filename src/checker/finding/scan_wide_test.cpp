// SPDX-License-Identifier: Apache-2.0
// The scan of many parts side by side (the wide kernel where the CPU has it,
// then groups of 4 and single lanes) against one scanner per part fed byte by
// byte: the same candidates, with hits planted at every offset of a chunk,
// in runs of zeros, and the parts stepped in pieces of any size.
#include "checker/finding/scan_wide.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "checker/finding/detect.h"
#include "checksum/checksum.h"
#include "layout/layout.h"

namespace checker {
namespace {

using Bytes = std::vector<std::uint8_t>;
using checksum::Method;
using layout::ByteOrder;

// Parts of one file: random bytes, each part with the checksum of the file
// so far planted at every offset from 0 to 19 of a 16-byte chunk and near its
// end, in turn by method and order; one part is a run of zeros that starts
// the file, where sum32 agrees at every position.
Bytes plantedFile(std::size_t parts, std::size_t partLength, unsigned seed) {
  std::mt19937 random(seed);
  Bytes file(parts * partLength);
  for (auto& byte : file) byte = static_cast<std::uint8_t>(random());
  std::fill_n(file.begin(), partLength, 0);
  unsigned n = 0;
  for (std::size_t part = 1; part < parts; ++part) {
    const std::size_t base = part * partLength;
    std::vector<std::size_t> offsets;
    for (std::size_t at = (part * 5) % 16; at + 4 < partLength - 40; at += 37)
      offsets.push_back(at);
    for (std::size_t back : {39u, 30u, 21u, 8u}) offsets.push_back(partLength - back);
    for (std::size_t at : offsets) {
      const Method method = n % 2 ? Method::sum32 : Method::crc32;
      const ByteOrder order = (n / 2) % 2 ? ByteOrder::big : ByteOrder::little;
      ++n;
      auto field =
          layout::checksumBytes(checksum::compute(method, {file.data(), base + at}), order);
      std::copy(field.begin(), field.end(), file.begin() + static_cast<std::ptrdiff_t>(base + at));
    }
  }
  return file;
}

struct Mode {
  bool sum32, crc32, little, big;
};

ScanRequest requestFor(const Mode& mode, std::uint64_t length) {
  ScanRequest request{length};
  request.methods.set(checksum::indexOf(Method::sum32), mode.sum32);
  request.methods.set(checksum::indexOf(Method::crc32), mode.crc32);
  request.little = mode.little;
  request.big = mode.big;
  return request;
}

// The scanners' starting values: the checksums of the file before each part.
std::vector<Scanner> scannersOver(const Bytes& file, std::size_t parts, std::size_t partLength,
                                  const ScanRequest& request) {
  std::vector<Scanner> scanners;
  for (std::size_t part = 0; part < parts; ++part) {
    const std::span<const std::uint8_t> before{file.data(), part * partLength};
    MethodValues values{};
    for (const checksum::MethodEntry& method : checksum::methods()) {
      values[checksum::indexOf(method.method)] = checksum::compute(method.method, before);
    }
    scanners.emplace_back(request, ScanStart{before.size(), values});
  }
  return scanners;
}

// Each part alone, byte by byte; the last part's positions end 3 bytes early.
std::vector<ScanResult> bytewise(const Bytes& file, std::size_t parts, std::size_t partLength,
                                 const ScanRequest& request) {
  std::vector<Scanner> scanners = scannersOver(file, parts, partLength, request);
  std::vector<ScanResult> results;
  for (std::size_t part = 0; part < parts; ++part) {
    const std::size_t end = std::min(file.size(), (part + 1) * partLength + 3);
    for (std::size_t at = part * partLength; at < end; ++at) scanners[part].feed({&file[at], 1});
    results.push_back(scanners[part].finish());
  }
  return results;
}

TEST(ScanTogether, FindsWhatOneScannerFindsByteByByte) {
  // 32 parts take the wide scan, in more than one call when they are long;
  // 45 leave three groups of 4 and a single lane.
  for (auto [parts, partLength] : {std::pair{kWideLanes, kWideMostCount + 1000},
                                   std::pair{std::size_t{45}, std::size_t{3000}}}) {
    const Bytes file = plantedFile(parts, partLength, static_cast<unsigned>(parts));
    for (const Mode& mode : {Mode{true, true, true, true}, Mode{false, true, true, false},
                             Mode{true, false, false, true}, Mode{true, true, false, true}}) {
      if (partLength > kWideMostCount && !(mode.little && mode.big)) continue;  // one is enough
      // The parts begin a longer file, so that most positions suit its length.
      const ScanRequest request = requestFor(mode, std::uint64_t{1} << 40);
      const std::vector<ScanResult> expected = bytewise(file, parts, partLength, request);
      std::size_t found = 0;
      for (const ScanResult& part : expected) found += part.candidates.size();
      EXPECT_GT(found, mode.sum32 ? partLength : 100) << "the zeros, and the planted fields";

      // Whole parts in one step, and in pieces of random sizes from 1 up.
      std::mt19937 random(7);
      for (bool pieces : {false, true}) {
        std::vector<Scanner> scanners = scannersOver(file, parts, partLength, request);
        std::vector<Scanner*> lanes;
        std::vector<const std::uint8_t*> data(parts);
        for (Scanner& scanner : scanners) lanes.push_back(&scanner);
        for (std::size_t done = 0; done < partLength - 3;) {
          std::size_t count = partLength - 3 - done;
          if (pieces) count = std::min<std::size_t>(count, 1 + random() % (partLength / 4));
          for (std::size_t part = 0; part < parts; ++part) {
            data[part] = file.data() + part * partLength + done;
          }
          scanTogether(lanes, data, count);
          done += count;
        }
        for (std::size_t part = 0; part < parts; ++part) {
          // The positions left before the next part, one by one.
          const std::size_t at = part * partLength + partLength - 3;
          for (std::size_t k = 0; k < 3 && at + k + 4 <= file.size(); ++k) {
            const std::uint8_t* p = file.data() + at + k;
            scanTogether({&lanes[part], 1}, {&p, 1}, 1);
          }
          EXPECT_EQ(scanners[part].finish(), expected[part])
              << parts << " parts, part " << part << (pieces ? ", in pieces" : "");
        }
      }
    }
  }
}

}  // namespace
}  // namespace checker
