// SPDX-License-Identifier: Apache-2.0
// Kernel choice on x86 (32- and 64-bit): CPUID says which kernels may run.
#include <cpuid.h>

#include "checksum/kernels.h"

namespace checksum {
namespace {

struct CpuFeatures {
  bool sse2 = false, sse41 = false, pclmul = false;
  bool avx2 = false, vpclmul = false;  // and the system saves the 256-bit registers
  bool avx512 = false;                 // AVX-512F, and the system saves the 512-bit registers
};

// XCR0: which register states the system saves on a switch.
unsigned long long enabledStates() {
  unsigned lo = 0, hi = 0;
  __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return (static_cast<unsigned long long>(hi) << 32) | lo;
}

CpuFeatures detect() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  CpuFeatures f;
  bool osxsave = false;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx)) {
    f.sse2 = (edx & bit_SSE2) != 0;
    f.sse41 = (ecx & bit_SSE4_1) != 0;
    f.pclmul = (ecx & bit_PCLMUL) != 0;
    osxsave = (ecx & bit_OSXSAVE) != 0 && (ecx & bit_AVX) != 0;
  }
  constexpr unsigned long long kSseAndAvxState = 0x6;
  const bool ymm = osxsave && (enabledStates() & kSseAndAvxState) == kSseAndAvxState;
  // Opmask, the upper halves of ZMM0-15 and ZMM16-31, besides SSE and AVX.
  constexpr unsigned long long kAvx512State = 0xE6;
  if (ymm && __get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) {
    f.avx2 = (ebx & bit_AVX2) != 0;
    f.vpclmul = (ecx & bit_VPCLMULQDQ) != 0;
    f.avx512 = (ebx & bit_AVX512F) != 0 && (enabledStates() & kAvx512State) == kAvx512State;
  }
  return f;
}

}  // namespace

std::vector<Crc32Variant> crc32Variants() {
  CpuFeatures f = detect();
  const bool pclmul = f.sse2 && f.sse41 && f.pclmul;
  const bool vpclmul = pclmul && f.avx2 && f.vpclmul;
  // The 512-bit kernel has a path of its own for short blocks.
  return {{"avx512", crc32Avx512, crc32EachBlock<crc32Avx512>, vpclmul && f.avx512},
          {"vpclmul", crc32Vpclmul, crc32VpclmulBlocks, vpclmul},
          {"pclmul", crc32Pclmul, crc32PclmulBlocks, pclmul},
          {"generic", crc32Generic, crc32EachBlock<crc32Generic>, true}};
}

bool avx2Supported() {
  static const bool supported = detect().avx2;
  return supported;
}

std::vector<Sum32Variant> sum32Variants() {
  CpuFeatures f = detect();
  return {
      {"avx2", sum32Avx2, f.avx2}, {"sse2", sum32Sse2, f.sse2}, {"generic", sum32Generic, true}};
}

}  // namespace checksum
