/*
 * Hands out one constant table, shared by all callers, that holds the generic kernels.
 */
#include "builder/kernels.h"

namespace builder {

const Kernels& activeKernels() {
  static const Kernels kernels{crc32Generic, sum32Generic};
  return kernels;
}

}  // namespace builder
