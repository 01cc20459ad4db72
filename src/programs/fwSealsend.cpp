// SPDX-License-Identifier: Apache-2.0
// fwSealsend: sends an upgrade file to the reference bootloader over a serial
// port and reports whether the board installed it.
#include "platform/failure.h"
#include "platform/platform.h"
#include "platform/text.h"
#include "sender/options.h"
#include "sender/port_line.h"
#include "sender/progress_bar.h"
#include "sender/send.h"

namespace {

// Names and words from outside (the port's, the file's, the board's) reach
// the terminal with their control bytes escaped.
void tell(const std::string& message) {
  platform::writeStderr("fwSealsend: " + platform::printable(message) + "\n");
}

[[noreturn]] void fail(const platform::Failure& failure) {
  tell(platform::failureText(failure));
  platform::exitProcess(2);
}

// The port's own failures are told after its name.
platform::Failure ofThePort(const std::string& port, const platform::Error& error) {
  return platform::operationFailure({}, port, error);
}

// An empty list is an answer too, so the status is 0 with it.
[[noreturn]] void listPorts() {
  auto ports = platform::listSerialPorts();
  if (!ports)
    fail(platform::operationFailure("listing the serial ports", std::nullopt, ports.error()));
  if (ports->empty()) tell("no serial ports found");
  for (const platform::SerialPortInfo& port : *ports) {
    platform::writeStdout(platform::printable(sender::portListLine(port)) + "\n");
  }
  platform::exitProcess(0);
}

}  // namespace

int main(int argc, char** argv) {
  platform::initProcess();
  const sender::SendArguments arguments = cli::argumentsOrExit(sender::parseSendArguments(
      platform::commandLineArguments(argc, argv), std::string("fwSealsend ") + FWSEALCODE_VERSION));
  if (arguments.list) listPorts();
  auto upgrade = sender::loadUpgrade(platform::realDisk(), arguments.file, arguments.given);
  if (!upgrade) fail(upgrade.error());
  const std::string interrupted =
      "fwSealsend: " + platform::printable(arguments.port) + ": interrupted\n";
  platform::setStopNotice(interrupted);
  // The port's settings go back as they were on every way out from here.
  auto opened = platform::openSerialPort(arguments.port, arguments.serial);
  if (!opened) fail(ofThePort(arguments.port, opened.error()));
  sender::Timing timing;
  timing.wait = arguments.wait;
  sender::PortLine line(*opened, timing.progress);
  if (arguments.reset) {
    auto reset = sender::resetBoard(line, *arguments.reset);
    if (!reset) fail(ofThePort(arguments.port, reset.error()));
  }

  sender::ProgressBar bar(platform::standardErrorColumns());
  sender::Progress progress;
  if (platform::standardErrorIsTerminal()) {
    progress = [&](std::uint64_t sent, std::uint64_t total) {
      // Once the bar is on the line, a stop ends that line first.
      if (!bar.shown()) platform::setStopNotice("\n" + interrupted);
      bar.show(sent, total);
    };
  }
  const sender::SendResult result = sender::send(line, *upgrade, timing, progress);
  bar.end();
  if (result.outcome == sender::Outcome::installed) {
    platform::writeStdout(result.message + "\n");
  } else {
    tell(arguments.port + ": " + sender::resultText(result));
  }
  platform::exitProcess(static_cast<int>(result.outcome));
}
