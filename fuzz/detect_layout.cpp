// SPDX-License-Identifier: Apache-2.0
// The detector against a count from scratch: for every position k, the
// checksum of the first k bytes against the 4 bytes after them. The file is
// fed in pieces whose sizes come from the input, to cross the carry between
// pieces, and every candidate must suit the file's length.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "checker/finding/detect.h"

namespace {

using checksum::Method;
using layout::ByteOrder;

std::vector<checker::Params> countFromScratch(std::span<const std::uint8_t> file) {
  std::vector<checker::Params> found;
  const std::uint64_t length = file.size();
  for (std::size_t k = 0; k + 4 <= length; ++k) {
    std::uint64_t blockSize = 0;
    if (k != length - 4) {
      auto image = layout::imageLengthOf(length, k);
      if (k == 0 || !image || *image < k) continue;
      blockSize = k;
    }
    const std::span<const std::uint8_t, 4> field = file.subspan(k).first<4>();
    for (ByteOrder order : {ByteOrder::little, ByteOrder::big}) {
      const std::uint32_t stored = layout::storedChecksum(field, order);
      for (Method method : {Method::sum32, Method::crc32}) {
        if (checksum::compute(method, file.first(k)) == stored) {
          found.push_back({method, order, blockSize});
        }
      }
    }
  }
  return found;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t step = 1 + data[0] % 9;  // piece sizes: step, then growing
  std::span<const std::uint8_t> file(data + 1, size - 1);

  checker::Scanner scanner({file.size()});
  for (std::size_t at = 0, piece = step; at < file.size(); at += piece, piece += step) {
    scanner.feed(file.subspan(at, std::min(piece, file.size() - at)));
  }
  checker::ScanResult result = scanner.finish();

  checker::ScanResult expected = checker::mergeScans({{countFromScratch(file), 0, {}, 0}});
  if (expected.candidates.size() > checker::kCandidatesKept) std::abort();  // merge keeps the cap
  std::vector<checker::Params> all = countFromScratch(file);
  if (result.candidates.size() + result.dropped != all.size()) std::abort();
  if (result.candidates != expected.candidates) std::abort();
  return 0;
}
