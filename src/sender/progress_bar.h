// SPDX-License-Identifier: Apache-2.0
// fwSealsend's progress on a terminal, for a person watching.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace sender {

// A bar on a terminal with the rate and the time left, redrawn at each call
// (a chunk, or 250 ms of waiting), so a person sees a stalled line too. It
// fits in the terminal's width (80 when unknown), less what it can spare,
// since a line that wraps leaves a line behind at each redraw.
class ProgressBar {
 public:
  explicit ProgressBar(unsigned columns) : columns_(columns == 0 ? 80 : columns) {}
  void show(std::uint64_t sent, std::uint64_t total);
  void end();
  bool shown() const { return shown_; }
  // The line for the figures, at most columns - 1 characters after its "\r".
  static std::string line(unsigned columns, int permille, std::uint64_t sent, std::uint64_t total,
                          double rate);

 private:
  unsigned columns_;
  std::optional<std::chrono::steady_clock::time_point> start_;
  std::uint64_t first_ = 0;
  bool shown_ = false;
};

}  // namespace sender
