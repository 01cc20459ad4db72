// SPDX-License-Identifier: Apache-2.0
// Which wide scan this build and CPU run.
#include "checker/finding/scan_wide.h"

#include "checksum/kernels.h"

namespace checker {

#if defined(FWSEALCODE_WIDE_SCAN_AVX2)
void scanWideAvx2(LaneValues* values, const WideScan& scan);

bool wideScanSupported() {
  return checksum::avx2Supported();
}
void scanWide(LaneValues* values, const WideScan& scan) {
  scanWideAvx2(values, scan);
}
#else
bool wideScanSupported() {
  return false;
}
void scanWide(LaneValues*, const WideScan&) {}
#endif

}  // namespace checker
