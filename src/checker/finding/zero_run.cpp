// SPDX-License-Identifier: Apache-2.0
#include "checker/finding/zero_run.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

namespace checker {

// The family is the byte sum's. Another method whose zeros give 0 at every
// length would agree all through the run too, and needs a family of its own.
constexpr bool onlyTheByteSumAgreesInZeros() {
  for (const checksum::MethodEntry& method : checksum::kMethodTable) {
    if (method.zerosPeriod == 1 && method.method != checksum::Method::sum32) return false;
  }
  return true;
}
static_assert(onlyTheByteSumAgreesInZeros());

using checksum::Method;
using layout::ByteOrder;

namespace {

// Whether block size B suits a file whose body (all but the trailer) is M
// bytes, with one full block at least: M = q (B + 4) + r, q >= 1, and r is 0
// or a short block with its field.
bool suitsBody(std::uint64_t body, std::uint64_t blockSize) {
  const std::uint64_t step = blockSize + layout::kChecksumSize;
  if (blockSize == 0 || body < step) return false;
  const std::uint64_t rest = body % step;
  return rest == 0 || rest > layout::kChecksumSize;
}

// Calls use(q, lo, hi) for the steps d in [first, last], grouped by the
// value q = body / d that they share: O(sqrt(body)) groups.
template <class Use>
void forEachQuotient(std::uint64_t body, std::uint64_t first, std::uint64_t last, Use use) {
  last = std::min(last, body);
  for (std::uint64_t lo = first; lo <= last;) {
    const std::uint64_t q = body / lo;
    const std::uint64_t hi = std::min(last, body / q);
    use(q, lo, hi);
    lo = hi + 1;
  }
}

// The layouts found valid, counted, with the first few by block size kept.
struct ValidFamily {
  std::vector<Params> first;
  std::uint64_t count = 0;
  void add(std::uint64_t blockSize, ByteOrder order) {
    ++count;
    first.push_back({Method::sum32, order, blockSize});
    if (first.size() > 4 * kListedAtLeast) trim();
  }
  void addRange(std::uint64_t loStep, std::uint64_t hiStep, ByteOrder order) {
    if (hiStep < loStep) return;
    count += hiStep - loStep + 1;
    for (std::uint64_t d = loStep; d <= hiStep && d < loStep + kListedAtLeast; ++d) {
      first.push_back({Method::sum32, order, d - layout::kChecksumSize});
    }
    if (first.size() > 4 * kListedAtLeast) trim();
  }
  void trim() {
    std::ranges::stable_sort(first, [](const Params& a, const Params& b) {
      return std::pair(a.blockSize, a.order) < std::pair(b.blockSize, b.order);
    });
    if (first.size() > kListedAtLeast) first.resize(kListedAtLeast);
  }
  // The report lists 16 besides the one it names.
  static constexpr std::size_t kListedAtLeast = 17;
};

constexpr std::uint64_t kGuessFromBlockSize = 512 + layout::kChecksumSize;

std::uint32_t byteSum(std::uint32_t value) {
  return (value & 0xFFu) + (value >> 8 & 0xFFu) + (value >> 16 & 0xFFu) + (value >> 24);
}

// The sum32 layouts whose steps d = B + 4 lie in the leading run of zeros,
// from first to last, decided step by step as the run goes.
class ZeroRunSteps {
 public:
  ZeroRunSteps(const ScanRequest& request, std::uint64_t zeros)
      : fileLength_(request.fileLength),
        zeros_(zeros),
        body_(request.fileLength - layout::kChecksumSize),
        last_(std::min(zeros, body_)) {  // B + 4 <= Z, and one full block
    if (request.little) orders_.push_back(ByteOrder::little);
    if (request.big) orders_.push_back(ByteOrder::big);
  }

  // How many steps suit the body, for one order.
  std::uint64_t suiting() const {
    std::uint64_t count = 0;
    forEachSuiting(
        [&](std::uint64_t, std::uint64_t a, std::uint64_t b, bool) { count += b - a + 1; });
    return count;
  }
  std::size_t orders() const { return orders_.size(); }

  // Every block lies in the run: the trailer decides them all, and holds 0
  // exactly when the whole file is zeros.
  void decideByTrailer(ValidFamily& valid, ZeroRunFamily& family) const {
    if (zeros_ != fileLength_) {
      family.furthest = largestSuiting();
      return;
    }
    for (ByteOrder order : orders_) {
      forEachSuiting([&](std::uint64_t, std::uint64_t a, std::uint64_t b, bool) {
        valid.addRange(a, b, order);
      });
    }
  }

  // The layouts a hit just past the run names: those whose first block
  // past the run ends there. The last block decides at once, an earlier one
  // leaves the rest to the sieve. Whether any layout survived.
  bool decideByHit(const ZeroRunHit& hit, std::uint32_t trailerValue, ValidFamily& valid,
                   ZeroRunFamily& family) const {
    bool survived = false;
    const std::uint64_t end = hit.position + layout::kChecksumSize;
    for (std::uint64_t k = 1; k * k <= end; ++k) {
      if (end % k != 0) continue;
      survived |= tryStep(k, hit, trailerValue, valid, family);
      if (k * k != end) survived |= tryStep(end / k, hit, trailerValue, valid, family);
    }
    if (hit.position + 8 == fileLength_) {
      // A short last block after full blocks that all lie in the run:
      // q d <= Z, r >= 5.
      survived = true;
      if (trailerValue != hit.value) return survived;
      forEachSuiting([&](std::uint64_t q, std::uint64_t a, std::uint64_t b, bool whole) {
        if (whole) return;  // a full last block is a divisor above
        valid.addRange(a, std::min(b, zeros_ / q), hit.order);
      });
    }
    return survived;
  }

  // Of the disproved, the largest block size: its decisive block lies
  // furthest. Not one of small blocks, whose full pass, block by block,
  // would cost more than the scan to list faults that say little: zeros
  // agree under any layout.
  std::optional<Params> largestSuiting() const {
    for (std::uint64_t d = last_; d >= kFirst && d >= kGuessFromBlockSize; --d) {
      if (suitsBody(body_, d - layout::kChecksumSize)) {
        return Params{Method::sum32, orders_.front(), d - layout::kChecksumSize};
      }
    }
    return std::nullopt;
  }

 private:
  static constexpr std::uint64_t kFirst = layout::kChecksumSize + 1;

  // use(q, a, b, whole) for the steps [a, b] that suit the body, in groups
  // of one quotient q. Within a group, r = body - q d falls as d grows:
  // r >= 5 up to (body - 5) / q, and r = 0 at body / q when that is a whole
  // step.
  template <typename Use>
  void forEachSuiting(Use use) const {
    forEachQuotient(body_, kFirst, last_, [&](std::uint64_t q, std::uint64_t lo, std::uint64_t hi) {
      const std::uint64_t shortEnd = body_ >= 5 ? std::min(hi, (body_ - 5) / q) : 0;
      if (shortEnd >= lo) use(q, lo, shortEnd, false);
      if (body_ % q == 0 && body_ / q >= lo && body_ / q <= hi) use(q, body_ / q, body_ / q, true);
    });
  }

  // Step d for a hit: block j0 full, its field at (j0 + 1) d - 4, and
  // j0 d <= Z. Whether the layout survived its decisive block.
  bool tryStep(std::uint64_t d, const ZeroRunHit& hit, std::uint32_t trailerValue,
               ValidFamily& valid, ZeroRunFamily& family) const {
    const std::uint64_t end = hit.position + layout::kChecksumSize;
    if (d < kFirst || d > last_ || end - d > zeros_ || !suitsBody(body_, d - 4)) return false;
    const std::uint64_t blockSize = d - layout::kChecksumSize;
    const std::uint64_t image = *layout::imageLengthOf(fileLength_, blockSize);
    const std::uint64_t blocks = layout::blockCount(image, blockSize);
    const std::uint64_t block = end / d - 1;
    if (block >= blocks || layout::blockAt(image, blockSize, block).length != blockSize) {
      return false;
    }
    if (block + 1 == blocks) {
      if (trailerValue == hit.value) valid.add(blockSize, hit.order);
      return true;
    }
    family.toSieve.push_back({{Method::sum32, hit.order, blockSize},
                              block + 1,
                              hit.value + byteSum(hit.value),
                              hit.value});
    return true;
  }

  std::uint64_t fileLength_, zeros_, body_, last_;
  std::vector<ByteOrder> orders_;
};

}  // namespace

ZeroRunFamily decideZeroRun(const ScanRequest& request, const ScanResult& scan,
                            std::span<const std::uint8_t, 4> trailer) {
  ZeroRunFamily family;
  const std::uint64_t zeros = std::min(request.zeroRun, request.fileLength);
  if (!asks(request.methods, Method::sum32) || zeros <= layout::kChecksumSize ||
      request.fileLength < 8)
    return family;
  const ZeroRunSteps steps(request, zeros);
  const std::uint64_t suiting = steps.suiting();
  if (suiting == 0) return family;
  ValidFamily valid;
  if (zeros >= request.fileLength - layout::kChecksumSize) {
    steps.decideByTrailer(valid, family);
  } else if (scan.zeroRunHitsDropped != 0) {
    family.unexamined = suiting * steps.orders();
    return family;
  } else {
    bool anySurvived = false;
    for (const ZeroRunHit& hit : scan.zeroRunHits) {
      const std::uint32_t trailerValue = layout::storedChecksum(trailer, hit.order);
      anySurvived |= steps.decideByHit(hit, trailerValue, valid, family);
    }
    if (!anySurvived) family.furthest = steps.largestSuiting();
  }
  valid.trim();
  family.proved = std::move(valid.first);
  family.provedCount = valid.count;
  std::ranges::sort(family.toSieve, [](const Resumed& a, const Resumed& b) {
    return std::pair(a.params.blockSize, a.params.order) <
           std::pair(b.params.blockSize, b.params.order);
  });
  return family;
}

}  // namespace checker
