// SPDX-License-Identifier: Apache-2.0
#include "checker/options.h"

#include "cli/options.h"

namespace checker {
namespace {

constexpr const char* kDescription =
    "Checks firmware upgrade files: every block checksum, the trailer and the tag in the name.\n"
    "Parameters that are not given are found out from the name and the bytes.";

// The words as CLI11 gives them, before they are checked together.
struct Words {
  std::vector<std::string> files;
  std::string image, extract;
};

}  // namespace

cli::Parsed<CheckArguments> parseCheckArguments(const std::vector<std::string>& words,
                                                const std::string& version) {
  CLI::App app(kDescription, "fwSealcheck");
  // A path such as /fw/app.bin is a FILE, not an option, on Windows too.
  app.allow_windows_style_options(false);
  Words given;
  CheckArguments arguments;
  app.set_version_flag("--version", version);
  cli::LayoutWords layoutWords;
  cli::addLayoutOptions(app, layoutWords);
  auto* image = app.add_option("-n,--image", given.image, "Compare the body with this image");
  auto* extract = app.add_option("--extract", given.extract,
                                 "Write the image of a valid file here; - for standard output");
  app.add_flag("--json", arguments.json, "One JSON object per file and line");
  app.add_flag("-q,--quiet", arguments.quiet, "No output, only the exit status");
  app.add_option("FILE", given.files, "Upgrade files to check")->required();
  if (auto early = cli::parse(app, words)) return *early;

  for (const std::string& word : given.files) {
    auto matches = platform::expandWildcards(word);
    if (!matches) return cli::usageError(app, std::string(platform::errorText(matches.error())));
    arguments.files.insert(arguments.files.end(), matches->begin(), matches->end());
  }
  if (*extract && arguments.files.size() != 1) {
    return cli::usageError(app, "--extract takes exactly one FILE");
  }
  CheckOptions& options = arguments.options;
  // -s is read as fwSealcode reads it, so that a file is checked with the
  // block size it was made with.
  auto layout = cli::givenLayout(app, layoutWords);
  if (auto* early = std::get_if<cli::EarlyExit>(&layout)) return *early;
  const auto& known = std::get<cli::GivenLayout>(layout);
  options.method = known.method;
  options.order = known.order;
  options.blockSize = known.blockSize;
  if (*image) options.image = given.image;
  if (*extract) options.extract = given.extract;
  return arguments;
}

}  // namespace checker
