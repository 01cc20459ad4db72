// SPDX-License-Identifier: Apache-2.0
// The family of sum32 layouts that a leading run of zero bytes makes agree,
// decided without memory per layout.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "checker/finding/scanner.h"
#include "checker/finding/sieve.h"

namespace checker {

// The sum32 layouts of block size B with B + 4 <= Z, the file's leading run
// of zero bytes. Every block of theirs that lies wholly in the run is valid,
// so the first block that reaches past it decides: the bytes before it sum
// to 0, so that block is valid exactly when the scan's sum32 test agrees, in
// the layout's order, where its field starts (a ZeroRunHit). Field positions
// p are at multiples of B + 4, less 4, so the block sizes that such a hit
// decides are divisors of p + 4, or, for a short last block whose field is
// always at the file's end less 8, a range of them. When that block is the
// last, the trailer decides as well: the image sums to that block's value.
// So the family, as many as Z layouts, is decided without memory per layout.
struct ZeroRunFamily {
  std::vector<Params> proved;  // valid: the first ones by block size
  std::uint64_t provedCount = 0;
  std::vector<Resumed> toSieve;    // their decisive block agrees; later ones are to check
  std::uint64_t unexamined = 0;    // the agreements to decide them were too many to keep
  std::optional<Params> furthest;  // of the disproved, one whose fault comes late
};
ZeroRunFamily decideZeroRun(const ScanRequest& request, const ScanResult& scan,
                            std::span<const std::uint8_t, 4> trailer);

}  // namespace checker
