// SPDX-License-Identifier: Apache-2.0
#include "sender/options.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "cli/options.h"

namespace sender {
namespace {

constexpr const char* kDescription =
    "Sends an upgrade file to the bootloader on a serial port (8N1), which installs it.\n"
    "The layout is found out from the file unless -s, -t and -e all give it.\n"
    "Start it, then reset the board, or let --reset do it. Exit status: 0 installed,\n"
    "1 refused by the bootloader, 2 bad input, a failing port or a board that does not answer.";

// Why the text is no rate the port can be set to; empty when it is one.
std::string rateProblem(const std::string& text) {
  unsigned rate = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, rate);
  if (text.empty() || error != std::errc() || stop != end || rate == 0) {
    return "not a rate in baud: " + text;
  }
  const std::vector<unsigned> rates = platform::serialRates();
  if (rates.empty() || std::find(rates.begin(), rates.end(), rate) != rates.end()) return {};
  std::string known;
  for (unsigned each : rates) known += (known.empty() ? "" : " ") + std::to_string(each);
  return "no such rate on this system: " + text + "; the rates: " + known;
}

}  // namespace

cli::Parsed<SendArguments> parseSendArguments(const std::vector<std::string>& words,
                                              const std::string& version) {
  CLI::App app(kDescription, "fwSealsend");
  app.allow_windows_style_options(false);
  app.set_version_flag("--version", version);
  SendArguments arguments;
  cli::LayoutWords layoutWords;
  cli::addLayoutOptions(app, layoutWords);
  double waitSeconds = 30;
  // A range alone lets nan through: no comparison with it is true.
  app.add_option("--wait", waitSeconds, "Seconds to wait for the bootloader's WAIT (0 to 86400)")
      ->type_name("SECONDS")
      ->check(CLI::Validator(
          [](const std::string& text) -> std::string {
            double value = 0;
            if (!CLI::detail::lexical_cast(text, value) || !std::isfinite(value) || value < 0 ||
                value > 86400) {
              return "not a number of seconds from 0 to 86400: " + text;
            }
            return {};
          },
          ""));
  std::string baud = std::to_string(arguments.serial.baud), reset = "none";
  app.add_option("-b,--baud", baud, "Line rate, as the board's (115200 by default)")
      ->type_name("RATE")
      ->check(CLI::Validator(rateProblem, ""));
  app.add_option("--reset", reset, "Line to pulse to reset the board first: dtr, rts or none")
      ->type_name("LINE")
      ->check(CLI::IsMember({"dtr", "rts", "none"}).description(""));
  auto* portOption =
      app.add_option("PORT", arguments.port, "Serial port: a tty path, or COMn on Windows")
          ->required();
  auto* fileOption = app.add_option("FILE", arguments.file, "Upgrade file")->required();
  // Before the requirements are checked, which --list lifts.
  app.add_flag_callback(
      "--list",
      [&] {
        std::size_t given = 0;
        for (const CLI::Option* option : app.get_options()) given += option->count();
        if (given > 1) throw CLI::ValidationError("--list", "takes no other argument");
        portOption->required(false);
        fileOption->required(false);
        arguments.list = true;
      },
      "List the serial ports and stop");
  if (auto early = cli::parse(app, words)) return *early;
  if (arguments.list) return arguments;

  auto layout = cli::givenLayout(app, layoutWords);
  if (auto* early = std::get_if<cli::EarlyExit>(&layout)) return *early;
  const auto& known = std::get<cli::GivenLayout>(layout);
  arguments.given.method = known.method;
  arguments.given.order = known.order;
  arguments.given.blockSize = known.blockSize;
  arguments.wait = Milliseconds(std::llround(waitSeconds * 1000));
  (void)std::from_chars(baud.data(), baud.data() + baud.size(), arguments.serial.baud);
  if (reset == "dtr") arguments.reset = platform::ModemLine::dtr;
  if (reset == "rts") arguments.reset = platform::ModemLine::rts;
  return arguments;
}

}  // namespace sender
