// SPDX-License-Identifier: Apache-2.0
// Kernel choice where only the portable kernels are built.
#include "checksum/kernels.h"

namespace checksum {

std::vector<Crc32Variant> crc32Variants() {
  return {{"generic", crc32Generic, crc32EachBlock<crc32Generic>, true}};
}
std::vector<Sum32Variant> sum32Variants() {
  return {{"generic", sum32Generic, true}};
}

bool avx2Supported() {
  return false;
}

}  // namespace checksum
