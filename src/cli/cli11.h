// The command lines of fwSealcheck and fwSealsend, which CLI11 reads: help
// and version end the run at once with status 0, a bad line with status 2.
#pragma once

#include <CLI/CLI.hpp>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace cli {

[[noreturn]] inline void usageError(const CLI::App& app, const std::string& message) {
  platform::writeStderr(app.get_name() + ": " + message +
                        "\nRun with --help for more information.\n");
  platform::exitProcess(2);
}

inline void parseOrExit(CLI::App& app, const std::vector<std::string>& words) {
  std::vector<const char*> pointers;
  for (const std::string& word : words) pointers.push_back(word.c_str());
  try {
    app.parse(static_cast<int>(pointers.size()), pointers.data());
  } catch (const CLI::CallForHelp&) {
    platform::writeStdout(app.help());
    platform::exitProcess(0);
  } catch (const CLI::CallForVersion& version) {
    platform::writeStdout(std::string(version.what()) + "\n");
    platform::exitProcess(0);
  } catch (const CLI::ParseError& error) {
    usageError(app, error.what());
  }
}

}  // namespace cli
