// SPDX-License-Identifier: Apache-2.0
#include "checker/finding/detect.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <functional>
#include <optional>
#include <utility>

#include "checker/finding/scan_wide.h"
#include "checksum/crc32_table.h"

namespace checker {
namespace {

using checksum::Method;
using layout::ByteOrder;

// The running CRC must be known after every byte, so this is a byte-at-a-time
// table CRC: the fast kernels only give the value at the end of a piece. The
// step works on the CRC itself instead of its register (the complement):
// crc' = (crc >> 8) ^ kCrcStep[(crc ^ byte) & 0xFF], one NOT fewer per byte.
constexpr std::array<std::uint32_t, 256> makeCrcStep() {
  constexpr std::array<std::uint32_t, 256> table = checksum::makeCrc32Table();
  std::array<std::uint32_t, 256> step{};
  for (std::uint32_t n = 0; n < 256; ++n) step[n] = table[n ^ 0xFFu] ^ 0xFF000000u;
  return step;
}
constexpr std::array<std::uint32_t, 256> kCrcStep = makeCrcStep();

inline std::uint32_t littleField(const std::uint8_t* p) {
  std::uint32_t value;
  std::memcpy(&value, p, sizeof value);  // one load
  if constexpr (std::endian::native == std::endian::big) value = std::byteswap(value);
  return value;
}

}  // namespace

Scanner::Scanner(const ScanRequest& request, const ScanStart& start)
    : request_(request), position_(start.position), crcRegister_(~start.crc32), sum_(start.sum32) {}

void Scanner::add(Method method, ByteOrder order, std::uint64_t blockSize) {
  if (blockSize == 0 || result_.candidates.size() < request_.candidatesKept) {
    result_.candidates.push_back({method, order, blockSize});
  } else {
    ++result_.dropped;
  }
}

// Where the first block past the zero run can have its field: at most
// Z - 4 + B + 4 with B <= Z - 4, or at the end less 8 for a last block.
bool Scanner::decidesZeroRun(std::uint64_t position) const {
  const std::uint64_t zeros = request_.zeroRun;
  if (zeros <= layout::kChecksumSize) return false;
  return position + layout::kChecksumSize <= 2 * zeros || position + 8 == request_.fileLength;
}

// Called only where some running value equals the field read either way.
void Scanner::test(std::uint64_t position, std::uint32_t field) {
  const std::uint64_t fileLength = request_.fileLength;
  if (fileLength < 4 || position > fileLength - 4) return;
  std::uint64_t blockSize = 0;  // whole mode, when the field is the last 4 bytes
  bool fits = true;
  if (position != fileLength - 4) {
    // Block mode: B = position bytes, then their checksum. The image must
    // then be at least one full block long.
    auto image = position == 0 ? std::nullopt : layout::imageLengthOf(fileLength, position);
    fits = image && *image >= position;
    blockSize = position;
  }
  const bool decides = blockSize != 0 && decidesZeroRun(position);
  if (!fits && !decides) return;
  const std::uint32_t crc = ~crcRegister_;
  const std::uint32_t swapped = std::byteswap(field);
  for (ByteOrder order : {ByteOrder::little, ByteOrder::big}) {
    if (order == ByteOrder::little ? !request_.little : !request_.big) continue;
    const std::uint32_t stored = order == ByteOrder::little ? field : swapped;
    if (request_.sum32 && sum_ == stored) {
      if (decides) {
        if (result_.zeroRunHits.size() < request_.zeroRunHitsKept) {
          result_.zeroRunHits.push_back({position, order, sum_});
        } else {
          ++result_.zeroRunHitsDropped;
        }
      }
      if (fits) add(Method::sum32, order, blockSize);
    }
    if (request_.crc32 && crc == stored && fits) add(Method::crc32, order, blockSize);
  }
}

template <std::size_t kLanes, bool kSum, bool kCrc>
void Scanner::scanLanes(Scanner* const* lanes, const std::uint8_t* const* data, std::size_t count) {
  // Independent lanes hide the latency of the byte-at-a-time CRC.
  std::uint32_t crc[kLanes], sum[kLanes];
  for (std::size_t l = 0; l < kLanes; ++l) {
    crc[l] = ~lanes[l]->crcRegister_;
    sum[l] = lanes[l]->sum_;
  }
  for (std::size_t i = 0; i < count; ++i) {
    for (std::size_t l = 0; l < kLanes; ++l) {
      const std::uint32_t field = littleField(data[l] + i);
      const std::uint32_t swapped = std::byteswap(field);
      if ((kCrc && (crc[l] == field || crc[l] == swapped)) ||
          (kSum && (sum[l] == field || sum[l] == swapped))) [[unlikely]] {
        Scanner& lane = *lanes[l];
        lane.crcRegister_ = ~crc[l];
        lane.sum_ = sum[l];
        lane.test(lane.position_ + i, field);
      }
      const std::uint8_t byte = data[l][i];
      if constexpr (kCrc) crc[l] = (crc[l] >> 8) ^ kCrcStep[(crc[l] ^ byte) & 0xFFu];
      if constexpr (kSum) sum[l] += byte;
    }
  }
  for (std::size_t l = 0; l < kLanes; ++l) {
    lanes[l]->crcRegister_ = ~crc[l];
    lanes[l]->sum_ = sum[l];
    lanes[l]->position_ += count;
  }
}

template <std::size_t kLanes>
void Scanner::scanLanes(Scanner* const* lanes, const std::uint8_t* const* data, std::size_t count) {
  const ScanRequest& request = lanes[0]->request_;
  if (request.crc32 && request.sum32) {
    scanLanes<kLanes, true, true>(lanes, data, count);
  } else if (request.crc32) {
    scanLanes<kLanes, false, true>(lanes, data, count);
  } else {
    scanLanes<kLanes, true, false>(lanes, data, count);
  }
}

void Scanner::scan(std::span<const std::uint8_t> data) {
  // Every position whose 4 following bytes lie inside data.
  Scanner* self = this;
  const std::uint8_t* bytes = data.data();
  scanLanes<1>(&self, &bytes, data.size() - 3);
}

void Scanner::scanWideLanes(Scanner* const* lanes, const std::uint8_t* const* data,
                            std::size_t count) {
  // The wide kernel reads a chunk past the positions it steps; the scalar
  // scan takes the few positions after.
  const std::size_t wide =
      count + 3 >= 2 * kWideChunk ? (count + 3 - kWideChunk) / kWideChunk * kWideChunk : 0;
  if (wide != 0) {
    LaneValues values[kWideLanes];
    for (std::size_t l = 0; l < kWideLanes; ++l) {
      values[l] = {~lanes[l]->crcRegister_, lanes[l]->sum_};
    }
    struct Context {
      Scanner* const* lanes;
      const std::uint8_t* const* data;
      std::size_t done;  // positions stepped by the calls before
    } context{lanes, data, 0};
    // A chunk that may hold a hit: the scalar scan judges its positions.
    auto recheck = [](void* opaque, std::size_t lane, std::size_t offset, LaneValues at) {
      const Context& c = *static_cast<const Context*>(opaque);
      Scanner& scanner = *c.lanes[lane];
      const std::uint64_t start = scanner.position_;
      scanner.crcRegister_ = ~at.crc;
      scanner.sum_ = at.sum;
      scanner.position_ = start + c.done + offset;
      Scanner* self = &scanner;
      const std::uint8_t* bytes = c.data[lane] + c.done + offset;
      scanLanes<1>(&self, &bytes, kWideChunk);
      scanner.position_ = start;
    };
    const ScanRequest& request = lanes[0]->request_;
    std::array<const std::uint8_t*, kWideLanes> from;
    for (; context.done < wide; context.done += kWideMostCount) {
      const std::size_t step = std::min(kWideMostCount, wide - context.done);
      for (std::size_t l = 0; l < kWideLanes; ++l) from[l] = data[l] + context.done;
      scanWide(values, {from.data(), step, request.sum32, request.crc32, recheck, &context});
    }
    for (std::size_t l = 0; l < kWideLanes; ++l) {
      lanes[l]->crcRegister_ = ~values[l].crc;
      lanes[l]->sum_ = values[l].sum;
      lanes[l]->position_ += wide;
    }
  }
  for (std::size_t l = 0; l < kWideLanes; ++l) {
    const std::uint8_t* rest = data[l] + wide;
    scanLanes<1>(&lanes[l], &rest, count - wide);
  }
}

static_assert(kScanLanes % kWideLanes == 0, "a thread's lanes are whole groups of the wide scan");

void scanTogether(std::span<Scanner* const> scanners, std::span<const std::uint8_t* const> data,
                  std::size_t count) {
  static const bool wide = wideScanSupported();
  std::size_t l = 0;
  for (; wide && l + kWideLanes <= scanners.size(); l += kWideLanes) {
    Scanner::scanWideLanes(&scanners[l], &data[l], count);
  }
  constexpr std::size_t kNarrowLanes = 8;
  for (; l + kNarrowLanes <= scanners.size(); l += kNarrowLanes) {
    Scanner::scanLanes<kNarrowLanes>(&scanners[l], &data[l], count);
  }
  for (; l < scanners.size(); ++l) Scanner::scanLanes<1>(&scanners[l], &data[l], count);
}

void Scanner::feed(std::span<const std::uint8_t> data) {
  if (carryFill_ != 0) {
    // The positions in the carry, whose fields reach into this piece.
    std::uint8_t joint[6];
    std::copy_n(carry_, carryFill_, joint);
    const std::size_t taken = std::min<std::size_t>(3, data.size());
    std::copy_n(data.data(), taken, joint + carryFill_);
    const std::size_t jointFill = carryFill_ + taken;
    const std::size_t fields = jointFill >= 4 ? std::min(carryFill_, jointFill - 3) : 0;
    const std::size_t carried = carryFill_;
    if (fields != 0) {
      // Scanning joint[0, fields + 3) takes exactly the first `fields` bytes.
      scan({joint, fields + 3});
    }
    if (fields < carried) {
      // data was too short to reach past the carry: keep the rest for later.
      carryFill_ = jointFill - fields;
      std::copy_n(joint + fields, carryFill_, carry_);
      return;
    }
    carryFill_ = 0;
  }
  if (data.size() < 4) {
    std::copy_n(data.data(), data.size(), carry_);
    carryFill_ = data.size();
    return;
  }
  scan(data);
  std::copy_n(data.data() + data.size() - 3, 3, carry_);
  carryFill_ = 3;
}

ScanResult Scanner::finish() {
  return mergeScans({result_});
}

bool reportedBefore(const Params& a, const Params& b) {
  auto rank = [](const Params& p) { return p.blockSize == 0 ? UINT64_MAX : p.blockSize; };
  return rank(a) < rank(b);
}

std::uint64_t scanBegin(const ScanRequest& request) {
  const std::uint64_t zeros = request.zeroRun;
  if (request.fileLength < layout::kChecksumSize || zeros < layout::kChecksumSize) return 0;
  return std::min(zeros - 3, request.fileLength - layout::kChecksumSize);
}

std::uint32_t crc32OfZeros(std::uint64_t n) {
  // By doubling: the CRC of 2^k zero bytes, combined where n has a bit.
  const std::uint8_t zero = 0;
  std::uint32_t crc = 0, power = checksum::compute(Method::crc32, {&zero, 1});
  for (std::uint64_t length = 1; n != 0; n >>= 1, length *= 2) {
    const std::uint32_t factor = checksum::crc32LengthFactor(length);
    if (n & 1) crc = checksum::crc32Combine(crc, power, factor);
    power = checksum::crc32Combine(power, power, factor);
  }
  return crc;
}

namespace {

// The candidates at positions the scan skipped: sum32 ones belong to the
// zero run's family; crc32 agrees only where the CRC of the zeros is 0.
std::vector<Params> zeroRunCrcCandidates(const ScanRequest& request) {
  std::vector<Params> found;
  if (!request.crc32) return found;
  const std::uint64_t end = scanBegin(request);
  for (std::uint64_t at = kCrcZeroPeriod; at < end; at += kCrcZeroPeriod) {
    auto image = layout::imageLengthOf(request.fileLength, at);
    if (!image || *image < at) continue;
    if (request.little) found.push_back({Method::crc32, ByteOrder::little, at});
    if (request.big) found.push_back({Method::crc32, ByteOrder::big, at});
  }
  return found;
}

}  // namespace

ScanResult mergeScans(const std::vector<ScanResult>& parts, const ScanRequest& request) {
  ScanResult merged;
  auto keep = [&](const Params& candidate) {
    // Whole mode, at most 4 candidates at the file's end, is always kept.
    if (candidate.blockSize == 0 || merged.candidates.size() < kCandidatesKept) {
      merged.candidates.push_back(candidate);
    } else {
      ++merged.dropped;
    }
  };
  for (const Params& candidate : zeroRunCrcCandidates(request)) keep(candidate);
  for (const ScanResult& part : parts) {
    merged.dropped += part.dropped;
    for (const Params& candidate : part.candidates) keep(candidate);
    merged.zeroRunHitsDropped += part.zeroRunHitsDropped;
    for (const ZeroRunHit& hit : part.zeroRunHits) {
      if (merged.zeroRunHits.size() < kZeroRunHitsKept) {
        merged.zeroRunHits.push_back(hit);
      } else {
        ++merged.zeroRunHitsDropped;
      }
    }
  }
  // Positions come in order, so only whole mode, found last, needs moving.
  std::ranges::stable_sort(merged.candidates, reportedBefore);
  return merged;
}

ScanResult scanFile(ScanRequest request, std::span<const std::uint8_t> file) {
  request.zeroRun = static_cast<std::uint64_t>(
      std::ranges::find_if(file, [](std::uint8_t byte) { return byte != 0; }) - file.begin());
  const std::uint64_t begin = scanBegin(request);
  Scanner scanner(request, {begin, crc32OfZeros(begin), 0});
  scanner.feed(file.subspan(static_cast<std::size_t>(begin)));
  return mergeScans({scanner.finish()}, request);
}

// ---- The zero run's family --------------------------------------------------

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
  if (!request.sum32 || zeros <= layout::kChecksumSize || request.fileLength < 8) return family;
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

Sieve::Sieve(const std::vector<Params>& candidates, std::uint64_t fileLength,
             const std::vector<Resumed>& resumed, const ScanStart& start)
    : fileLength_(fileLength),
      position_(start.position),
      prefixSum_(start.sum32),
      prefixCrc_(start.crc32) {
  auto liveOf = [&](const Params& params) {
    Live live{params, layout::imageLengthOf(fileLength, params.blockSize).value_or(0), 0, 0};
    live.blockCount = layout::blockCount(live.imageLength, params.blockSize);
    if (params.method == Method::crc32 && params.blockSize != 0) {
      live.fullBlockFactor = checksum::crc32LengthFactor(params.blockSize);
    }
    return live;
  };
  for (const Params& params : candidates) follow(liveOf(params));
  for (const Resumed& from : resumed) {
    Live live = liveOf(from.params);
    live.block = from.block;
    live.blockStart = from.block * (from.params.blockSize + layout::kChecksumSize);
    live.startValue = from.startValue;
    live.imageValue = from.imageValue;
    follow(live);
  }
  std::ranges::make_heap(events_, std::greater{});
}

void Sieve::follow(const Live& live) {
  (live.params.method == Method::crc32 ? crc32_ : sum32_) = true;
  live_.push_back(live);
  events_.emplace_back(nextEvent(live), live_.size() - 1);
}

std::uint64_t Sieve::nextEvent(const Live& live) const {
  if (live.params.blockSize == 0 || live.block == live.blockCount) {
    return fileLength_ - layout::kChecksumSize;  // the trailer
  }
  return live.blockStart +
         layout::blockAt(live.imageLength, live.params.blockSize, live.block).length;
}

void Sieve::advanceTo(std::uint64_t position, std::span<const std::uint8_t> window,
                      std::uint64_t windowStart) {
  if (position <= position_) return;
  auto bytes = window.subspan(static_cast<std::size_t>(position_ - windowStart),
                              static_cast<std::size_t>(position - position_));
  if (crc32_) prefixCrc_ = checksum::update(Method::crc32, prefixCrc_, bytes);
  if (sum32_) prefixSum_ = checksum::update(Method::sum32, prefixSum_, bytes);
  position_ = position;
}

// The candidate's field at position_: a block's checksum, or the trailer.
void Sieve::check(std::size_t index, std::span<const std::uint8_t, 4> field) {
  Live& live = live_[index];
  const bool crc = live.params.method == Method::crc32;
  const std::uint32_t prefix = crc ? prefixCrc_ : prefixSum_;
  const std::uint32_t stored = layout::storedChecksum(field, live.params.order);
  auto decide = [&](bool valid) {
    live.decided = true;
    if (valid) {
      result_.proved.push_back(live.params);
      return;
    }
    ++disproved_;
    if (!result_.furthest || position_ >= furthestAt_) {
      result_.furthest = live.params;
      furthestAt_ = position_;
    }
  };
  if (live.params.blockSize == 0 || live.block == live.blockCount) {
    decide(stored == (live.params.blockSize == 0 ? prefix : live.imageValue));
    return;
  }
  const std::uint64_t length =
      layout::blockAt(live.imageLength, live.params.blockSize, live.block).length;
  const std::uint32_t factor = !crc ? 0
                               : length == live.params.blockSize
                                   ? live.fullBlockFactor
                                   : checksum::crc32LengthFactor(length);
  const std::uint32_t blockValue =
      crc ? checksum::crc32Combine(live.startValue, prefix, factor) : prefix - live.startValue;
  if (blockValue != stored) {
    decide(false);
    return;
  }
  live.imageValue = crc ? checksum::crc32Combine(live.imageValue, blockValue, factor)
                        : live.imageValue + blockValue;
  ++live.block;
  live.blockStart = position_ + layout::kChecksumSize;
  live.startValue = checksum::update(live.params.method, prefix, field);
  events_.emplace_back(nextEvent(live), index);
  std::ranges::push_heap(events_, std::greater{});
}

void Sieve::feed(std::span<const std::uint8_t> data) {
  const std::uint64_t windowStart = position_;
  window_.insert(window_.end(), data.begin(), data.end());
  const std::uint64_t windowEnd = windowStart + window_.size();
  while (!events_.empty() && !settled()) {
    const auto [at, index] = events_.front();
    if (at + layout::kChecksumSize > windowEnd) break;
    std::ranges::pop_heap(events_, std::greater{});
    events_.pop_back();
    if (++eventsDone_ > kSieveEvents) {
      gaveUp_ = true;
      break;
    }
    advanceTo(at, window_, windowStart);
    check(index, std::span(window_).subspan(static_cast<std::size_t>(at - windowStart)).first<4>());
  }
  // Keep the last 3 bytes unpassed: a field may start there.
  if (windowEnd >= 3) advanceTo(std::max(position_, windowEnd - 3), window_, windowStart);
  window_.erase(window_.begin(),
                window_.begin() + static_cast<std::ptrdiff_t>(position_ - windowStart));
}

Sieve::Result Sieve::finish() {
  result_.gaveUp = gaveUp_;
  for (const Live& live : live_) {
    if (!live.decided) result_.undecided.push_back(live.params);
  }
  return result_;
}

}  // namespace checker
