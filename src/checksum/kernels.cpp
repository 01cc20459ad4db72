// SPDX-License-Identifier: Apache-2.0
#include "checksum/kernels.h"

namespace checksum {
namespace {

template <class Variant>
const Variant& firstSupported(const std::vector<Variant>& variants) {
  for (const Variant& v : variants) {
    if (v.supported) return v;
  }
  return variants.back();  // the portable one comes last and always runs
}

}  // namespace

const Kernels& activeKernels() {
  static const Kernels kernels = [] {
    const Crc32Variant crc32 = firstSupported(crc32Variants());
    return Kernels{crc32.kernel, crc32.blocks, firstSupported(sum32Variants()).kernel};
  }();
  return kernels;
}

}  // namespace checksum
