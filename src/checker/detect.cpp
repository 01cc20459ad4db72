#include "checker/detect.h"

#include <algorithm>
#include <array>
#include <bit>

namespace checker {
namespace {

using checksum::Method;
using layout::ByteOrder;

// The running CRC must be known after every byte, so this is a byte-at-a-time
// table CRC: the fast kernels only give the value at the end of a piece.
constexpr std::array<std::uint32_t, 256> makeCrcTable() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t n = 0; n < 256; ++n) {
    std::uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    table[n] = c;
  }
  return table;
}
constexpr std::array<std::uint32_t, 256> kCrcTable = makeCrcTable();

inline std::uint32_t littleField(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

}  // namespace

Scanner::Scanner(const ScanRequest& request) : request_(request) {}

void Scanner::add(Method method, ByteOrder order, std::uint64_t blockSize) {
  if (result_.candidates.size() < kCandidatesKept) {
    result_.candidates.push_back({method, order, blockSize});
  } else {
    ++result_.dropped;
  }
}

// Called only where some running value equals the field read either way.
void Scanner::test(std::uint64_t position, std::uint32_t field) {
  const std::uint64_t fileLength = request_.fileLength;
  if (fileLength < 4 || position > fileLength - 4) return;
  std::uint64_t blockSize = 0;  // whole mode, when the field is the last 4 bytes
  if (position != fileLength - 4) {
    // Block mode: B = position bytes, then their checksum. The image must
    // then be at least one full block long.
    if (position == 0) return;
    auto image = layout::imageLengthOf(fileLength, position);
    if (!image || *image < position) return;
    blockSize = position;
  }
  const std::uint32_t crc = ~crcRegister_;
  const std::uint32_t swapped = std::byteswap(field);
  for (ByteOrder order : {ByteOrder::little, ByteOrder::big}) {
    if (order == ByteOrder::little ? !request_.little : !request_.big) continue;
    const std::uint32_t stored = order == ByteOrder::little ? field : swapped;
    if (request_.sum32 && sum_ == stored) add(Method::sum32, order, blockSize);
    if (request_.crc32 && crc == stored) add(Method::crc32, order, blockSize);
  }
}

template <bool kSum, bool kCrc>
void Scanner::scan(std::span<const std::uint8_t> data) {
  // Every position whose 4 following bytes lie inside data.
  const std::uint8_t* p = data.data();
  const std::size_t end = data.size() - 3;
  std::uint32_t reg = crcRegister_;
  std::uint32_t sum = sum_;
  for (std::size_t i = 0; i < end; ++i) {
    const std::uint32_t field = littleField(p + i);
    const std::uint32_t swapped = std::byteswap(field);
    if ((kCrc && (~reg == field || ~reg == swapped)) ||
        (kSum && (sum == field || sum == swapped))) {
      crcRegister_ = reg;
      sum_ = sum;
      position_ += i;
      test(position_, field);
      position_ -= i;
    }
    if constexpr (kCrc) reg = (reg >> 8) ^ kCrcTable[(reg ^ p[i]) & 0xFFu];
    if constexpr (kSum) sum += p[i];
  }
  crcRegister_ = reg;
  sum_ = sum;
  position_ += end;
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
      if (request_.crc32 && request_.sum32) {
        scan<true, true>({joint, fields + 3});
      } else if (request_.crc32) {
        scan<false, true>({joint, fields + 3});
      } else {
        scan<true, false>({joint, fields + 3});
      }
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
  if (request_.crc32 && request_.sum32) {
    scan<true, true>(data);
  } else if (request_.crc32) {
    scan<false, true>(data);
  } else {
    scan<true, false>(data);
  }
  std::copy_n(data.data() + data.size() - 3, 3, carry_);
  carryFill_ = 3;
}

ScanResult Scanner::finish() {
  // Block candidates first, smaller sizes first; then whole mode.
  std::stable_sort(result_.candidates.begin(), result_.candidates.end(),
                   [](const Params& a, const Params& b) {
                     return (a.blockSize == 0 ? UINT64_MAX : a.blockSize) <
                            (b.blockSize == 0 ? UINT64_MAX : b.blockSize);
                   });
  return result_;
}

ScanResult scanFile(const ScanRequest& request, std::span<const std::uint8_t> file) {
  Scanner scanner(request);
  scanner.feed(file);
  return scanner.finish();
}

}  // namespace checker
