// SPDX-License-Identifier: Apache-2.0
// fwSealcheck's command line.
#pragma once

#include <string>
#include <vector>

#include "checker/check.h"
#include "cli/cli11.h"

namespace checker {

struct CheckArguments {
  std::vector<std::string> files;  // with their wildcards expanded
  CheckOptions options;
  bool json = false, quiet = false;
};

// words: the program's name, then its arguments. version: the text of --version.
cli::Parsed<CheckArguments> parseCheckArguments(const std::vector<std::string>& words,
                                                const std::string& version);

}  // namespace checker
