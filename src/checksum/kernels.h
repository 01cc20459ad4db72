// SPDX-License-Identifier: Apache-2.0
// Checksum kernels. Each instruction set has its own file and compile flags;
// activeKernels() picks the fastest one that the CPU supports, once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace checksum {

// crc is the finished CRC-32 of the bytes so far (0 for none), as zlib's crc32().
using Crc32Kernel = std::uint32_t (*)(std::uint32_t crc, const std::uint8_t* data,
                                      std::size_t size);
// The CRC-32 of each of `count` blocks of `size` bytes that lie back to
// back at data, each on its own (from 0), into crcs[0..count).
using Crc32BlocksKernel = void (*)(const std::uint8_t* data, std::size_t size, std::size_t count,
                                   std::uint32_t* crcs);
// sum is the 32-bit byte sum so far; the result wraps modulo 2^32.
using Sum32Kernel = std::uint32_t (*)(std::uint32_t sum, const std::uint8_t* data,
                                      std::size_t size);

std::uint32_t crc32Generic(std::uint32_t crc, const std::uint8_t* data, std::size_t size);
std::uint32_t sum32Generic(std::uint32_t sum, const std::uint8_t* data, std::size_t size);
// x86 only: VPCLMULQDQ with AVX-512F, VPCLMULQDQ with AVX2, PCLMULQDQ with
// SSE4.1, and SSE2.
std::uint32_t crc32Avx512(std::uint32_t crc, const std::uint8_t* data, std::size_t size);
std::uint32_t crc32Vpclmul(std::uint32_t crc, const std::uint8_t* data, std::size_t size);
std::uint32_t crc32Pclmul(std::uint32_t crc, const std::uint8_t* data, std::size_t size);
// Four blocks side by side, which keeps the multiplier busy where one short
// block waits on its own results.
void crc32VpclmulBlocks(const std::uint8_t* data, std::size_t size, std::size_t count,
                        std::uint32_t* crcs);
void crc32PclmulBlocks(const std::uint8_t* data, std::size_t size, std::size_t count,
                       std::uint32_t* crcs);
std::uint32_t sum32Avx2(std::uint32_t sum, const std::uint8_t* data, std::size_t size);
std::uint32_t sum32Sse2(std::uint32_t sum, const std::uint8_t* data, std::size_t size);

// Every kernel of this build, fastest first, and whether this CPU runs it.
struct Crc32Variant {
  const char* name;
  Crc32Kernel kernel;
  Crc32BlocksKernel blocks;
  bool supported;
};
// The blocks one by one, with the kernel.
template <Crc32Kernel kernel>
void crc32EachBlock(const std::uint8_t* data, std::size_t size, std::size_t count,
                    std::uint32_t* crcs) {
  for (std::size_t i = 0; i < count; ++i) crcs[i] = kernel(0, data + i * size, size);
}
struct Sum32Variant {
  const char* name;
  Sum32Kernel kernel;
  bool supported;
};
std::vector<Crc32Variant> crc32Variants();
std::vector<Sum32Variant> sum32Variants();

struct Kernels {
  Crc32Kernel crc32;
  Crc32BlocksKernel crc32Blocks;
  Sum32Kernel sum32;
};

const Kernels& activeKernels();

// Whether this CPU, and the system's saving of its registers, run AVX2 code:
// for vector code outside this library that dispatches on it.
bool avx2Supported();

}  // namespace checksum
