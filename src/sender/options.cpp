// SPDX-License-Identifier: Apache-2.0
#include "sender/options.h"

#include <cmath>

#include "cli/options.h"

namespace sender {
namespace {

constexpr const char* kDescription =
    "Sends an upgrade file to the bootloader on a serial port (115200 8N1), which installs it.\n"
    "The layout is found out from the file unless -s, -t and -e all give it.\n"
    "Start it, then reset the board. Exit status: 0 installed, 1 refused by the bootloader,\n"
    "2 bad input, a failing port or a board that does not answer.";

}  // namespace

cli::Parsed<SendArguments> parseSendArguments(const std::vector<std::string>& words,
                                              const std::string& version) {
  CLI::App app(kDescription, "fwSealsend");
  app.allow_windows_style_options(false);
  app.set_version_flag("--version", version);
  SendArguments arguments;
  std::string type, en, section;
  double waitSeconds = 30;
  auto* typeOption = app.add_option("-t,--type", type, "Checksum method")
                         ->check(CLI::IsMember({"sum32", "crc32"}));
  auto* enOption = app.add_option("-e,--en", en, "Byte order of the checksums")
                       ->check(CLI::IsMember({"little", "big"}));
  auto* sectionOption =
      app.add_option("-s,--section", section, "Block size; 0 or less for whole mode");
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
  app.add_option("PORT", arguments.port, "Serial port: a tty path, or COMn on Windows")->required();
  app.add_option("FILE", arguments.file, "Upgrade file")->required();
  if (auto early = cli::parse(app, words)) return *early;

  checker::CheckOptions& given = arguments.given;
  if (*typeOption) given.method = checksum::methodFromWord(type);
  if (*enOption) given.order = layout::byteOrderFromWord(en);
  if (*sectionOption) {
    given.blockSize = cli::blockSizeOfSection(section);
    if (!given.blockSize) return cli::usageError(app, cli::badSectionMessage(section));
  }
  arguments.wait = Milliseconds(std::llround(waitSeconds * 1000));
  return arguments;
}

}  // namespace sender
