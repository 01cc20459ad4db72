// SPDX-License-Identifier: Apache-2.0
#include "checker/finding/sieve.h"

#include <algorithm>
#include <utility>

#include "checksum/checksum.h"

namespace checker {

Sieve::Sieve(const std::vector<Params>& candidates, std::uint64_t fileLength,
             const std::vector<Resumed>& resumed, const ScanStart& start)
    : fileLength_(fileLength), position_(start.position), prefix_(start.values) {
  auto liveOf = [&](const Params& params) {
    Live live{params, layout::imageLengthOf(fileLength, params.blockSize).value_or(0), 0, 0};
    live.blockCount = layout::blockCount(live.imageLength, params.blockSize);
    if (params.blockSize != 0) {
      live.fullBlockFactor = checksum::entryOf(params.method)->lengthFactor(params.blockSize);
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
  methods_.set(checksum::indexOf(live.params.method));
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
  prefix_ = valuesAfter(prefix_, methods_, bytes);
  position_ = position;
}

// The candidate's field at position_: a block's checksum, or the trailer.
void Sieve::check(std::size_t index, std::span<const std::uint8_t, 4> field) {
  Live& live = live_[index];
  const checksum::MethodEntry& method = *checksum::entryOf(live.params.method);
  const std::uint32_t prefix = prefix_[checksum::indexOf(live.params.method)];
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
  const std::uint32_t factor =
      length == live.params.blockSize ? live.fullBlockFactor : method.lengthFactor(length);
  const std::uint32_t blockValue = method.separate(prefix, live.startValue, factor);
  if (blockValue != stored) {
    decide(false);
    return;
  }
  live.imageValue = method.combine(live.imageValue, blockValue, factor);
  ++live.block;
  live.blockStart = position_ + layout::kChecksumSize;
  live.startValue = method.update(prefix, field.data(), field.size());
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
