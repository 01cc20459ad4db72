// SPDX-License-Identifier: Apache-2.0
// What the POSIX files of the platform layer share: errors from errno, and
// the serial port that the stop signals' handler puts back.
#pragma once

#include <termios.h>

#include <atomic>
#include <expected>
#include <string>

#include "platform/platform.h"

namespace platform::posix {

Error errnoError(int code);
std::unexpected<Error> failure(ErrorKind kind);
std::unexpected<Error> systemFailure(int code);
bool holdsNul(const std::string& name);

// The serial port open now, and its settings as the open found them. The
// settings are stored before the descriptor, which the first to put the
// port back takes, a signal handler or the run.
struct OpenPort {
  std::atomic<int> fd{-1};
  termios settings{};
  bool exclusive = false;
};
extern OpenPort openPort;

// Puts the serial port back as its open found it; safe in a signal handler.
void putPortBack();
// Once: the stop signals clean up, put the port back, tell the notice, and
// end the run as the signal would.
void installStopHandlers();

}  // namespace platform::posix
