// Kernel choice on x86 (32- and 64-bit): CPUID says which kernels may run.
#include <cpuid.h>

#include "checksum/kernels.h"

namespace checksum {
namespace {

struct CpuFeatures {
  bool sse2 = false, sse41 = false, pclmul = false;
};

CpuFeatures detect() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  CpuFeatures f;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx)) {
    f.sse2 = (edx & bit_SSE2) != 0;
    f.sse41 = (ecx & bit_SSE4_1) != 0;
    f.pclmul = (ecx & bit_PCLMUL) != 0;
  }
  return f;
}

}  // namespace

std::vector<Crc32Variant> crc32Variants() {
  CpuFeatures f = detect();
  return {{"pclmul", crc32Pclmul, f.sse2 && f.sse41 && f.pclmul}, {"generic", crc32Generic, true}};
}

std::vector<Sum32Variant> sum32Variants() {
  return {{"sse2", sum32Sse2, detect().sse2}, {"generic", sum32Generic, true}};
}

}  // namespace checksum
