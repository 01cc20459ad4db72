// SPDX-License-Identifier: Apache-2.0
#include "sender/progress_bar.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace sender {

std::string ProgressBar::line(unsigned columns, int permille, std::uint64_t sent,
                              std::uint64_t total, double rate) {
  char figures[4][64];
  std::snprintf(figures[0], sizeof figures[0], " %3d%%", permille / 10);
  std::snprintf(figures[1], sizeof figures[1], " %llu/%llu bytes",
                static_cast<unsigned long long>(sent), static_cast<unsigned long long>(total));
  // No rate before there is one to tell.
  figures[2][0] = figures[3][0] = 0;
  if (rate > 0) {
    std::snprintf(figures[2], sizeof figures[2], " %5.1f KiB/s", rate / 1024);
    std::snprintf(figures[3], sizeof figures[3], " %.0f s left", double(total - sent) / rate);
  }
  // The last column stays free: some terminals wrap when it is written.
  const std::size_t room = columns > 1 ? columns - 1 : 0;
  constexpr std::size_t kPad = 2, kBar = 30, kLeast = 10;
  // The figures that fit beside a bar of kLeast, the least useful dropped first.
  std::string tail;
  bool fits = false;
  for (const std::vector<int>& kept :
       std::vector<std::vector<int>>{{0, 1, 2, 3}, {0, 2, 3}, {0, 3}, {0}}) {
    tail.clear();
    for (int i : kept) tail += figures[i];
    fits = tail.size() + kPad + 2 + kLeast <= room;
    if (fits) break;
  }
  std::string text = "\r";
  if (fits) {
    const std::size_t width = std::min(kBar, room - tail.size() - kPad - 2);
    std::string bar(width, ' ');
    std::fill_n(bar.begin(), std::size_t(permille) * width / 1000, '#');
    text += "[" + bar + "]" + tail;
  } else {
    text += std::string(figures[0] + 1).substr(0, room);
  }
  text.append(std::min(kPad, room + 1 - text.size()), ' ');
  return text;
}

void ProgressBar::show(std::uint64_t sent, std::uint64_t total) {
  const auto now = std::chrono::steady_clock::now();
  if (!start_) {
    start_ = now;
    first_ = sent;
  }
  const double elapsed = std::chrono::duration<double>(now - *start_).count();
  const double rate = elapsed > 0.05 ? double(sent - first_) / elapsed : 0;
  const int permille = total == 0 ? 1000 : static_cast<int>(sent * 1000 / total);
  platform::writeStderr(line(columns_, permille, sent, total, rate));
  shown_ = true;
}

void ProgressBar::end() {
  if (shown_) platform::writeStderr("\n");
}

}  // namespace sender
