// SPDX-License-Identifier: Apache-2.0
// fwSealsend's serial port: the line to the board on the platform's port,
// the board's reset through a modem line, and a port's line in the list.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>

#include "platform/platform.h"
#include "sender/send.h"

namespace sender {

// What a reset of the board does to the port: the platform's port in the
// program, a fake that notes each call in the tests.
class PortControl {
 public:
  virtual ~PortControl() = default;
  virtual platform::Status setModemLine(platform::ModemLine line, bool asserted) = 0;
  virtual platform::Status flushInput() = 0;
  virtual void pause(Milliseconds time) = 0;
};

// How long the reset line is held asserted, as esptool holds it.
inline constexpr Milliseconds kResetPulse{100};

// Resets a board whose reset the line drives, on a port already set up and
// flushed: the line asserted for kResetPulse, then released, then the input
// flushed again, so that nothing from before the reset is read. It stops at
// the first call that fails.
platform::Status resetBoard(PortControl& port, platform::ModemLine line);

// The serial port, with time-outs the system takes.
class PortLine : public SerialLine, public PortControl {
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
  platform::Status setModemLine(platform::ModemLine line, bool asserted) override {
    return platform::setModemLine(port_, line, asserted);
  }
  platform::Status flushInput() override { return platform::flushSerialInput(port_); }
  void pause(Milliseconds time) override { platform::pauseMs(clamp(time)); }

 private:
  static unsigned clamp(Milliseconds time) {
    return static_cast<unsigned>(std::clamp<std::int64_t>(time.count(), 0, 86'400'000));
  }
  platform::File& port_;
  unsigned writeTimeout_;
};

// One line of --list: the name, what the system tells of the port, and the
// links that lead to it, such as
// "/dev/ttyUSB0  usb 0403:6001 ftdi_sio  (/dev/serial/by-id/usb-FTDI_...)".
std::string portListLine(const platform::SerialPortInfo& port);

}  // namespace sender
