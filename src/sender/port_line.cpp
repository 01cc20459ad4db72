/*
 * Draws one line of progress over itself on standard error. The first show sets the start time and
 * byte count that later rates are measured from; end belongs after the last show, and writes
 * nothing if there was none.
 */
#include "sender/port_line.h"

#include <algorithm>
#include <cstdio>
#include <string>

namespace sender {

void ProgressBar::show(std::uint64_t sent, std::uint64_t total) {
  constexpr int kWidth = 30;
  const auto now = std::chrono::steady_clock::now();
  if (!start_) {
    start_ = now;
    first_ = sent;
  }
  const double elapsed = std::chrono::duration<double>(now - *start_).count();
  const double rate = elapsed > 0.05 ? double(sent - first_) / elapsed : 0;
  const int permille = total == 0 ? 1000 : static_cast<int>(sent * 1000 / total);
  std::string bar(kWidth, ' ');
  std::fill_n(bar.begin(), permille * kWidth / 1000, '#');
  char left[32] = "?";
  if (rate > 0) std::snprintf(left, sizeof left, "%.0f s", double(total - sent) / rate);
  char text[160];
  // The return to the line's start overwrites the last bar, and the two blanks at the end cover
  // what a slightly longer text left.
  std::snprintf(text, sizeof text, "\r[%s] %3d%% %llu/%llu bytes %5.1f KiB/s %s left  ",
                bar.c_str(), permille / 10, static_cast<unsigned long long>(sent),
                static_cast<unsigned long long>(total), rate / 1024, left);
  platform::writeStderr(text);
  shown_ = true;
}

void ProgressBar::end() {
  if (shown_) platform::writeStderr("\n");
}

}  // namespace sender
