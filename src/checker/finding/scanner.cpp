// SPDX-License-Identifier: Apache-2.0
#include "checker/finding/scanner.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <functional>
#include <optional>
#include <utility>

#include "checker/finding/scan_wide.h"

namespace checker {
namespace {

using checksum::Method;
using layout::ByteOrder;

using checksum::kMethodCount;
using checksum::kMethodTable;
constexpr auto kEveryIndex = std::make_index_sequence<kMethodCount>{};

// The running values must be known after every byte, so each method steps a
// byte at a time (its table entry's step): the fast kernels only give the
// value at the end of a piece. The methods of the mask are unrolled.
template <unsigned kMethods, std::size_t kLanes, std::size_t... m>
inline bool agreesAt(const std::uint32_t (&value)[kMethodCount][kLanes], std::size_t lane,
                     std::uint32_t field, std::uint32_t swapped, std::index_sequence<m...>) {
  return ((((kMethods >> m) & 1u) != 0 && (value[m][lane] == field || value[m][lane] == swapped)) ||
          ...);
}
template <unsigned kMethods, std::size_t kLanes, std::size_t... m>
inline void stepAt(std::uint32_t (&value)[kMethodCount][kLanes], std::size_t lane,
                   std::uint8_t byte, std::index_sequence<m...>) {
  ((((kMethods >> m) & 1u) != 0 ? void(value[m][lane] = kMethodTable[m].step(value[m][lane], byte))
                                : void()),
   ...);
}

// The methods that the wide kernel keeps, and where in its values.
constexpr std::size_t kSumIndex = checksum::indexOf(Method::sum32);
constexpr std::size_t kCrcIndex = checksum::indexOf(Method::crc32);
constexpr unsigned kWideMethods = (1u << kSumIndex) | (1u << kCrcIndex);

unsigned maskOf(const MethodSet& methods) {
  return static_cast<unsigned>(methods.to_ulong());
}

inline std::uint32_t littleField(const std::uint8_t* p) {
  std::uint32_t value;
  std::memcpy(&value, p, sizeof value);  // one load
  if constexpr (std::endian::native == std::endian::big) value = std::byteswap(value);
  return value;
}

}  // namespace

Scanner::Scanner(const ScanRequest& request, const ScanStart& start)
    : request_(request), position_(start.position), values_(start.values) {}

void keepCandidate(ScanResult& found, const Params& candidate, std::size_t kept) {
  // Whole mode, at most 4 candidates at the file's end, is always kept.
  if (candidate.blockSize == 0 || found.candidates.size() < kept) {
    found.candidates.push_back(candidate);
  } else {
    ++found.dropped;
  }
}

void keepHit(ScanResult& found, const ZeroRunHit& hit, std::size_t kept) {
  if (found.zeroRunHits.size() < kept) {
    found.zeroRunHits.push_back(hit);
  } else {
    ++found.zeroRunHitsDropped;
  }
}

void keepAfter(ScanResult& found, const ScanResult& part, std::size_t candidatesKept,
               std::size_t hitsKept) {
  found.dropped += part.dropped;
  for (const Params& candidate : part.candidates) keepCandidate(found, candidate, candidatesKept);
  found.zeroRunHitsDropped += part.zeroRunHitsDropped;
  for (const ZeroRunHit& hit : part.zeroRunHits) keepHit(found, hit, hitsKept);
}

void Scanner::add(Method method, ByteOrder order, std::uint64_t blockSize) {
  keepCandidate(result_, {method, order, blockSize}, request_.candidatesKept);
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
  const std::uint32_t swapped = std::byteswap(field);
  for (ByteOrder order : {ByteOrder::little, ByteOrder::big}) {
    if (order == ByteOrder::little ? !request_.little : !request_.big) continue;
    const std::uint32_t stored = order == ByteOrder::little ? field : swapped;
    for (std::size_t m = 0; m < kMethodCount; ++m) {
      if (!request_.methods.test(m) || values_[m] != stored) continue;
      // The byte sum's agreements past the zero run decide its family.
      if (decides && kMethodTable[m].zerosPeriod == 1) {
        keepHit(result_, {position, order, values_[m]}, request_.zeroRunHitsKept);
      }
      if (fits) add(kMethodTable[m].method, order, blockSize);
    }
  }
}

template <std::size_t kLanes, unsigned kMethods>
void Scanner::scanLanes(Scanner* const* lanes, const std::uint8_t* const* data, std::size_t count) {
  // Independent lanes hide the latency of the byte-at-a-time CRC.
  std::uint32_t value[kMethodCount][kLanes];
  for (std::size_t l = 0; l < kLanes; ++l) {
    for (std::size_t m = 0; m < kMethodCount; ++m) value[m][l] = lanes[l]->values_[m];
  }
  for (std::size_t i = 0; i < count; ++i) {
    for (std::size_t l = 0; l < kLanes; ++l) {
      const std::uint32_t field = littleField(data[l] + i);
      const std::uint32_t swapped = std::byteswap(field);
      if (agreesAt<kMethods>(value, l, field, swapped, kEveryIndex)) [[unlikely]] {
        Scanner& lane = *lanes[l];
        for (std::size_t m = 0; m < kMethodCount; ++m) lane.values_[m] = value[m][l];
        lane.test(lane.position_ + i, field);
      }
      stepAt<kMethods>(value, l, data[l][i], kEveryIndex);
    }
  }
  for (std::size_t l = 0; l < kLanes; ++l) {
    for (std::size_t m = 0; m < kMethodCount; ++m) lanes[l]->values_[m] = value[m][l];
    lanes[l]->position_ += count;
  }
}

// One instance for each set of methods: the mask's methods are unrolled.
template <std::size_t kLanes, unsigned kMethods>
void Scanner::scanLanesFor(unsigned methods, Scanner* const* lanes, const std::uint8_t* const* data,
                           std::size_t count) {
  if constexpr (kMethods == 0) {
    scanLanes<kLanes, 0>(lanes, data, count);
  } else if (methods == kMethods) {
    scanLanes<kLanes, kMethods>(lanes, data, count);
  } else {
    scanLanesFor<kLanes, kMethods - 1>(methods, lanes, data, count);
  }
}

template <std::size_t kLanes>
void Scanner::scanLanes(Scanner* const* lanes, const std::uint8_t* const* data, std::size_t count) {
  scanLanesFor<kLanes>(maskOf(lanes[0]->request_.methods), lanes, data, count);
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
      values[l] = {lanes[l]->values_[kCrcIndex], lanes[l]->values_[kSumIndex]};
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
      scanner.values_[kCrcIndex] = at.crc;
      scanner.values_[kSumIndex] = at.sum;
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
      scanWide(values, {from.data(), step, request.methods.test(kSumIndex),
                        request.methods.test(kCrcIndex), recheck, &context});
    }
    for (std::size_t l = 0; l < kWideLanes; ++l) {
      lanes[l]->values_[kCrcIndex] = values[l].crc;
      lanes[l]->values_[kSumIndex] = values[l].sum;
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
  // The wide kernel keeps the values of sum32 and crc32; a scan of other
  // methods takes the narrow lanes.
  static const bool wideKernel = wideScanSupported();
  const bool wide = wideKernel && !scanners.empty() &&
                    (maskOf(scanners[0]->request_.methods) & ~kWideMethods) == 0;
  std::size_t l = 0;
  for (; wide && l + kWideLanes <= scanners.size(); l += kWideLanes) {
    Scanner::scanWideLanes(&scanners[l], &data[l], count);
  }
  // Four lanes at a time: their loop over the lanes is unrolled, where
  // eight keep their values in memory and loop over them, which is slower.
  constexpr std::size_t kNarrowLanes = 4;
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

std::uint32_t valueOfZeros(const checksum::MethodEntry& method, std::uint64_t n) {
  // By doubling: the value of 2^k zero bytes, combined where n has a bit.
  std::uint32_t value = 0, power = method.step(0, 0);
  for (std::uint64_t length = 1; n != 0; n >>= 1, length *= 2) {
    const std::uint32_t factor = method.lengthFactor(length);
    if (n & 1) value = method.combine(value, power, factor);
    power = method.combine(power, power, factor);
  }
  return value;
}

MethodValues valuesOfZeros(std::uint64_t n) {
  MethodValues values{};
  for (std::size_t m = 0; m < kMethodCount; ++m) values[m] = valueOfZeros(kMethodTable[m], n);
  return values;
}

MethodValues valuesAfter(MethodValues values, const MethodSet& methods,
                         std::span<const std::uint8_t> bytes) {
  for (std::size_t m = 0; m < kMethodCount; ++m) {
    if (methods.test(m)) values[m] = kMethodTable[m].update(values[m], bytes.data(), bytes.size());
  }
  return values;
}

namespace {

// The candidates at positions the scan skipped, where every field reads 0:
// a method agrees only where the value of the zeros is 0. The byte sum's,
// at every position, belong to the zero run's family.
std::vector<Params> zeroRunCandidates(const ScanRequest& request) {
  std::vector<Params> found;
  const std::uint64_t end = scanBegin(request);
  for (const checksum::MethodEntry& method : kMethodTable) {
    if (!asks(request.methods, method.method) || method.zerosPeriod == 1) continue;
    for (std::uint64_t at = method.zerosPeriod; at < end; at += method.zerosPeriod) {
      auto image = layout::imageLengthOf(request.fileLength, at);
      if (!image || *image < at) continue;
      if (request.little) found.push_back({method.method, ByteOrder::little, at});
      if (request.big) found.push_back({method.method, ByteOrder::big, at});
    }
  }
  return found;
}

}  // namespace

ScanResult mergeScans(const std::vector<ScanResult>& parts, const ScanRequest& request) {
  ScanResult merged;
  for (const Params& candidate : zeroRunCandidates(request)) {
    keepCandidate(merged, candidate, kCandidatesKept);
  }
  for (const ScanResult& part : parts) keepAfter(merged, part, kCandidatesKept, kZeroRunHitsKept);
  // Positions come in order, so only whole mode, found last, needs moving.
  std::ranges::stable_sort(merged.candidates, reportedBefore);
  return merged;
}

ScanResult scanFile(ScanRequest request, std::span<const std::uint8_t> file) {
  request.zeroRun = static_cast<std::uint64_t>(
      std::ranges::find_if(file, [](std::uint8_t byte) { return byte != 0; }) - file.begin());
  const std::uint64_t begin = scanBegin(request);
  Scanner scanner(request, {begin, valuesOfZeros(begin)});
  scanner.feed(file.subspan(static_cast<std::size_t>(begin)));
  return mergeScans({scanner.finish()}, request);
}

}  // namespace checker
