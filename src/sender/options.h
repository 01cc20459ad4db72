// SPDX-License-Identifier: Apache-2.0
// fwSealsend's command line.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "checker/check.h"
#include "cli/cli11.h"
#include "platform/platform.h"
#include "sender/send.h"

namespace sender {

struct SendArguments {
  std::string port, file;
  checker::CheckOptions given;               // the layout, as far as -t, -e and -s give it
  Milliseconds wait{30'000};                 // for the bootloader's WAIT
  platform::SerialSettings serial;           // -b
  std::optional<platform::ModemLine> reset;  // --reset: the line pulsed, if one is
  bool list = false;                         // --list: the ports, and nothing else
};

// words: the program's name, then its arguments. version: the text of --version.
cli::Parsed<SendArguments> parseSendArguments(const std::vector<std::string>& words,
                                              const std::string& version);

}  // namespace sender
