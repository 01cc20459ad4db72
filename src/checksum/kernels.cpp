// SPDX-License-Identifier: Apache-2.0
#include "checksum/kernels.h"

namespace checksum {
namespace {

template <class Variant>
auto firstSupported(const std::vector<Variant>& variants) {
  for (const Variant& v : variants) {
    if (v.supported) return v.kernel;
  }
  return variants.back().kernel;  // the portable one comes last and always runs
}

}  // namespace

const Kernels& activeKernels() {
  static const Kernels kernels{firstSupported(crc32Variants()), firstSupported(sum32Variants())};
  return kernels;
}

}  // namespace checksum
