// SPDX-License-Identifier: Apache-2.0
// fwSealcheck: checks upgrade files that fwSealcode wrote, finding the method,
// byte order and block size that were not given.
#include <algorithm>

#include "checker/check.h"
#include "checker/extraction/extract.h"
#include "checker/options.h"
#include "checker/report.h"
#include "platform/platform.h"
#include "platform/text.h"

int main(int argc, char** argv) {
  platform::initProcess();
  const checker::CheckArguments arguments = cli::argumentsOrExit(
      checker::parseCheckArguments(platform::commandLineArguments(argc, argv),
                                   std::string("fwSealcheck ") + FWSEALCODE_VERSION));
  const checker::CheckOptions& options = arguments.options;
  std::vector<std::string> inputs = arguments.files;
  if (options.image) inputs.push_back(*options.image);

  // With the image on standard output, the report goes to standard error.
  const bool imageOnStdout =
      options.extract && checker::extractsToStandardOutput(platform::realDisk(), *options.extract);
  auto writeReport = imageOnStdout ? platform::writeStderr : platform::writeStdout;
  int status = 0;
  for (const std::string& file : arguments.files) {
    const checker::FileReport report =
        checker::checkFile(platform::realDisk(), file, options, inputs);
    status = std::max(status, checker::exitStatus(report));
    if (arguments.quiet) continue;
    if (arguments.json) {
      writeReport(checker::jsonLine(report));
    } else if (report.failure) {
      platform::writeStderr(
          "fwSealcheck: " +
          platform::printable(file + ": " + platform::failureText(*report.failure)) + "\n");
    } else {
      // A name from outside reaches the terminal with its control bytes escaped.
      std::string line = checker::textLine(report);
      if (!line.empty() && line.back() == '\n') line.pop_back();
      writeReport(platform::printable(line) + "\n");
    }
  }
  platform::exitProcess(status);
}
