// SPDX-License-Identifier: Apache-2.0
// Throughput of every checksum kernel beside zlib's crc32(), ISA-L's
// crc32_gzip_refl() and a plain memory read, over the same buffers.
#include <benchmark/benchmark.h>
#include <emmintrin.h>
#include <isa-l/crc.h>
#include <zlib.h>

#include <random>
#include <vector>

#include "checksum/kernels.h"

namespace {

// Registers its benchmarks at run time and sends each through run, which times a function over a
// prefix of one shared 64 MiB buffer. That buffer is filled on first use from a fixed seed, so
// every benchmark reads the same bytes. registerAll must come before the library runs the
// benchmarks, and sizes gives the lengths that run reads back.
const std::vector<std::uint8_t>& buffer() {
  static const std::vector<std::uint8_t> bytes = [] {
    std::vector<std::uint8_t> b(std::size_t{64} << 20);
    std::mt19937_64 gen(1);
    for (auto& x : b) x = static_cast<std::uint8_t>(gen());
    return b;
  }();
  return bytes;
}

template <class Fn>
void run(benchmark::State& state, Fn fn) {
  // The argument set by sizes; it must not exceed the 64 MiB of the buffer.
  const auto size = static_cast<std::size_t>(state.range(0));
  // Fetched before the loop, so that filling the buffer on first use is not timed.
  const std::uint8_t* data = buffer().data();
  for (auto _ : state) benchmark::DoNotOptimize(fn(data, size));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(size));
}

void memoryRead(benchmark::State& state) {
  run(state, [](const std::uint8_t* p, std::size_t n) {
    // 16-byte loads folded by OR into four registers: the cheapest pass that
    // touches every byte.
    __m128i acc[4] = {};
    // A tail shorter than 64 bytes would be skipped; the sizes used here are all multiples of 64.
    for (std::size_t i = 0; i + 64 <= n; i += 64) {
      for (int k = 0; k < 4; ++k) {
        // The cast comes before + k, so k steps by 16 bytes, not by one.
        acc[k] = _mm_or_si128(acc[k], _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i) + k));
      }
    }
    return _mm_cvtsi128_si32(
        _mm_or_si128(_mm_or_si128(acc[0], acc[1]), _mm_or_si128(acc[2], acc[3])));
  });
}

void zlibCrc32(benchmark::State& state) {
  run(state,
      [](const std::uint8_t* p, std::size_t n) { return crc32(0, p, static_cast<uInt>(n)); });
}

void isalCrc32(benchmark::State& state) {
  run(state, [](const std::uint8_t* p, std::size_t n) {
    return crc32_gzip_refl(0, p, static_cast<std::uint64_t>(n));
  });
}

void sizes(benchmark::internal::Benchmark* b) {
  b->Arg(4 << 10)->Arg(256 << 10)->Arg(64 << 20);
}

// One benchmark per kernel of the build that this CPU runs.
template <class Variants>
void registerKernels(const char* method, const Variants& variants) {
  for (const auto& v : variants) {
    if (!v.supported) continue;
    // Copied because the benchmark runs after this function has returned, when v no longer exists.
    auto kernel = v.kernel;
    benchmark::RegisterBenchmark(
        (std::string(method) + "/" + v.name).c_str(),
        [kernel](benchmark::State& s) {
          run(s, [kernel](const std::uint8_t* p, std::size_t n) { return kernel(0, p, n); });
        })
        ->Apply(sizes);
  }
}

void registerAll() {
  registerKernels("crc32", checksum::crc32Variants());
  benchmark::RegisterBenchmark("crc32/zlib", zlibCrc32)->Apply(sizes);
  benchmark::RegisterBenchmark("crc32/isal", isalCrc32)->Apply(sizes);
  registerKernels("sum32", checksum::sum32Variants());
  benchmark::RegisterBenchmark("memory/read", memoryRead)->Apply(sizes);
}

}  // namespace

int main(int argc, char** argv) {
  registerAll();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
