// SPDX-License-Identifier: Apache-2.0
// Kernel throughput without any library, so that the same measurement runs in
// the native build and in the 32-bit Windows build under Wine.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "checksum/kernels.h"

namespace {

// Prints the best throughput of each supported checksum kernel at three buffer sizes. main fills
// one 64 MiB buffer from a fixed seed, report walks a table of variants over it, and
// gigabytesPerSecond times one kernel on a prefix of that buffer.
template <class Kernel>
double gigabytesPerSecond(Kernel kernel, const std::vector<std::uint8_t>& data, std::size_t size) {
  // Keeps a trial near 1 GiB at any size: 262,144 rounds of 4 KiB, but 16 of 64 MiB.
  const std::size_t rounds = std::max<std::size_t>(1, (std::size_t{1} << 30) / size);
  double best = 0;
  for (int trial = 0; trial < 5; ++trial) {
    auto start = std::chrono::steady_clock::now();
    std::uint32_t sink = 0;
    // Each call starts from the last result, so the calls form a chain, and the volatile copy
    // below keeps that chain from being optimized away.
    for (std::size_t r = 0; r < rounds; ++r) sink ^= kernel(sink, data.data(), size);
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    volatile std::uint32_t keep = sink;
    (void)keep;
    best = std::max(best, static_cast<double>(rounds * size) / took.count() / 1e9);
  }
  return best;
}

template <class Variants>
void report(const char* method, const Variants& variants, const std::vector<std::uint8_t>& data) {
  // No size may exceed the buffer that main allocates.
  const std::size_t sizes[] = {std::size_t{4} << 10, std::size_t{256} << 10, std::size_t{64} << 20};
  for (const auto& v : variants) {
    if (!v.supported) continue;
    for (std::size_t size : sizes) {
      std::printf("%s/%s/%zu %.2f GB/s\n", method, v.name, size,
                  gigabytesPerSecond(v.kernel, data, size));
    }
  }
}

}  // namespace

int main() {
  std::vector<std::uint8_t> data(std::size_t{64} << 20);
  std::mt19937 gen(1);
  for (auto& x : data) x = static_cast<std::uint8_t>(gen());
  report("crc32", checksum::crc32Variants(), data);
  report("sum32", checksum::sum32Variants(), data);
}
