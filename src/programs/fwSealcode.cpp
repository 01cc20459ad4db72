// SPDX-License-Identifier: Apache-2.0
// fwSealcode: writes a firmware upgrade file with checksums, then names it by
// the image's checksum.
#include <variant>

#include "builder/fatal.h"
#include "builder/upgrade.h"
#include "cli/options.h"
#include "platform/disk.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  platform::initProcess();
  builder::CallScope scope("main");

  cli::ParseResult parsed = cli::parseArguments(platform::commandLineArguments(argc, argv));
  if (std::holds_alternative<cli::HelpRequested>(parsed)) {
    platform::writeStdout(cli::helpOutput());
    platform::exitProcess(0);
  }
  if (const auto* error = std::get_if<cli::ArgumentError>(&parsed)) {
    platform::writeStdout(cli::argumentErrorOutput(error->message));
    platform::exitProcess(2);
  }

  const auto& options = std::get<cli::Options>(parsed);
  auto run = builder::ReadBinFile(platform::realDisk(),
                                  {options.name, options.type, cli::layoutOf(options)});
  if (!run) {
    platform::writeStderr(builder::fatalReport(run.error()));
    platform::exitProcess(2);
  }
  platform::exitProcess(*run == builder::Finish::renamed ? 0 : 2);
}
