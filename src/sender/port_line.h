// SPDX-License-Identifier: Apache-2.0
// What fwSealsend needs on a terminal and a serial port: the line to the
// board on the platform's port, and a progress bar for a person watching.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/platform.h"
#include "sender/send.h"

namespace sender {

// The serial port, with time-outs the system takes.
class PortLine : public SerialLine {
 public:
  PortLine(platform::File& port, Milliseconds writeTimeout)
      : port_(port), writeTimeout_(clamp(writeTimeout)) {}
  platform::Result<std::size_t> read(std::span<std::uint8_t> buffer,
                                     Milliseconds timeout) override {
    return platform::readSerial(port_, buffer, clamp(timeout));
  }
  platform::Status write(std::span<const std::uint8_t> data) override {
    return platform::writeSerial(port_, data, writeTimeout_);
  }

 private:
  static unsigned clamp(Milliseconds time) {
    return static_cast<unsigned>(std::clamp<std::int64_t>(time.count(), 0, 86'400'000));
  }
  platform::File& port_;
  unsigned writeTimeout_;
};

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
