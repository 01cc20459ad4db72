// SPDX-License-Identifier: Apache-2.0
// fwSealsend's command line.
#pragma once

#include <string>
#include <vector>

#include "checker/check.h"
#include "cli/cli11.h"
#include "sender/send.h"

namespace sender {

struct SendArguments {
  std::string port, file;
  checker::CheckOptions given;  // the layout, as far as -t, -e and -s give it
  Milliseconds wait{30'000};    // for the bootloader's WAIT
};

// words: the program's name, then its arguments. version: the text of --version.
cli::Parsed<SendArguments> parseSendArguments(const std::vector<std::string>& words,
                                              const std::string& version);

}  // namespace sender
