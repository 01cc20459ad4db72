// SPDX-License-Identifier: Apache-2.0
// What the sieve's work bound costs: 65,536 sum32 candidates of the smallest
// block sizes over a file of zeros, where every block agrees, so that the
// pass runs until kSieveEvents block checks and gives up.
// Usage: sieve_bound   (time it with perf stat -r 5 -e task-clock)
#include <chrono>
#include <cstdio>
#include <vector>

#include "checker/finding/detect.h"

int main() {
  using namespace checker;
  const std::uint64_t length = std::uint64_t{64} << 20;
  std::vector<Params> candidates;
  for (std::uint64_t blockSize = 1; candidates.size() < kCandidatesKept; ++blockSize) {
    if (!layout::imageLengthOf(length, blockSize)) continue;
    candidates.push_back({checksum::Method::sum32, layout::ByteOrder::little, blockSize});
    candidates.push_back({checksum::Method::sum32, layout::ByteOrder::big, blockSize});
  }
  const std::vector<std::uint8_t> zeros(std::size_t{256} << 10, 0);
  const auto start = std::chrono::steady_clock::now();
  Sieve sieve(candidates, length);
  for (std::uint64_t fed = 0; fed < length && !sieve.settled(); fed += zeros.size()) {
    sieve.feed(zeros);
  }
  const Sieve::Result result = sieve.finish();
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  std::printf("%zu candidates, %s after %.3f s\n", candidates.size(),
              result.gaveUp ? "gave up" : "settled", took.count());
  return result.gaveUp ? 0 : 1;
}
