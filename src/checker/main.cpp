// fwSealcheck: checks upgrade files that fwSealcode wrote, finding the method,
// byte order and block size that were not given.

#include "checker/check.h"
#include "checker/report.h"
#include "cli/cli11.h"
#include "cli/options.h"
#include "platform/platform.h"

namespace {

constexpr const char* kDescription =
    "Checks firmware upgrade files: every block checksum, the trailer and the tag in the name.\n"
    "Parameters that are not given are found out from the name and the bytes.";

// The option values as typed. They stay text here because the conversions and the checks that span
// several options run only after parsing.
struct Arguments {
  std::vector<std::string> files;
  std::string type, en, section, image, extract;
  bool json = false, quiet = false;
};

}  // namespace

int main(int argc, char** argv) {
  platform::initProcess();
  std::vector<std::string> words = platform::commandLineArguments(argc, argv);

  CLI::App app(kDescription, "fwSealcheck");
  // A path such as /fw/app.bin is a FILE, not an option, on Windows too.
  app.allow_windows_style_options(false);
  Arguments arguments;
  app.set_version_flag("--version", std::string("fwSealcheck ") + FWSEALCODE_VERSION);
  // The returned pointer is kept because a CLI11 option tests true once it was given, which tells
  // a missing option from one with an empty value.
  auto* type = app.add_option("-t,--type", arguments.type, "Checksum method")
                   ->check(CLI::IsMember({"sum32", "crc32"}));
  auto* en = app.add_option("-e,--en", arguments.en,
                            "Byte order of the checksums: big, or any other word for little");
  // Taken as text, so that cli::parseSection rather than CLI11 decides which numbers are accepted.
  auto* section =
      app.add_option("-s,--section", arguments.section, "Block size; 0 or less for whole mode");
  auto* image = app.add_option("-n,--image", arguments.image, "Compare the body with this image");
  auto* extract = app.add_option("--extract", arguments.extract,
                                 "Write the image of a valid file here; - for standard output");
  app.add_flag("--json", arguments.json, "One JSON object per file and line");
  app.add_flag("-q,--quiet", arguments.quiet, "No output, only the exit status");
  app.add_option("FILE", arguments.files, "Upgrade files to check")->required();

  cli::parseOrExit(app, words);
  std::vector<std::string> files;
  for (const std::string& word : arguments.files) {
    // One word can become several files. The matches are read right after the error branch, so
    // this relies on usageError not returning.
    auto matches = platform::expandWildcards(word);
    if (!matches) cli::usageError(app, matches.error());
    files.insert(files.end(), matches->begin(), matches->end());
  }
  arguments.files = std::move(files);
  // Counted after expansion: a single wildcard that matches two files is refused, since there is
  // only one place to write an image to.
  if (*extract && arguments.files.size() != 1)
    cli::usageError(app, "--extract takes exactly one FILE");

  checker::CheckOptions options;
  // Only options that were given are set; an empty optional leaves that parameter to be found out.
  // The IsMember check has already limited the word to sum32 or crc32.
  if (*type) options.method = checksum::methodFromWord(arguments.type);
  if (*en) options.order = layout::byteOrderFromWord(arguments.en);
  if (*section) {
    // Read as fwSealcode reads it, so that a file is checked with the block
    // size it was made with.
    std::optional<std::int32_t> blockSize = cli::parseSection(arguments.section);
    if (!blockSize) cli::usageError(app, cli::badSectionMessage(arguments.section));
    // The sign is tested before the cast, as a negative number would wrap to a huge size: -5
    // becomes 0, 1024 stays 1024. An explicit 0 means whole mode and differs from leaving the
    // option out.
    options.blockSize = *blockSize > 0 ? std::uint64_t(*blockSize) : 0;
  }
  if (*image) options.image = arguments.image;
  if (*extract) options.extract = arguments.extract;

  // Every checkFile call gets this whole list, the comparison image included, and not just the
  // file it checks.
  std::vector<std::string> inputs = arguments.files;
  if (options.image) inputs.push_back(*options.image);

  // With the image on standard output, the report goes to standard error.
  const bool imageOnStdout =
      options.extract && checker::extractsToStandardOutput(platform::realDisk(), *options.extract);
  auto writeReport = imageOnStdout ? platform::writeStderr : platform::writeStdout;
  int status = 0;
  for (const std::string& file : arguments.files) {
    checker::FileReport report = checker::checkFile(platform::realDisk(), file, options, inputs);
    // The worst result wins whatever the order: an error sets 2 for good, and a failed check sets
    // 1 only while the status is still 0. Files that end as failed, error, failed give 1, 2, 2.
    if (report.error) {
      status = 2;
    } else if (!report.ok() && status == 0) {
      status = 1;
    }
    // Skipped only after the status is updated, so a quiet run still exits with the right one.
    if (arguments.quiet) continue;
    // In JSON mode a file with an error still gets its line in the report stream; in text mode the
    // error goes to standard error instead.
    if (arguments.json) {
      writeReport(checker::jsonLine(report));
    } else if (report.error) {
      platform::writeStderr("fwSealcheck: " + file + ": " + *report.error + "\n");
    } else {
      writeReport(checker::textLine(report));
    }
  }
  platform::exitProcess(status);
}
