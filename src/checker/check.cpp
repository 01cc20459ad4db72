// SPDX-License-Identifier: Apache-2.0
#include "checker/check.h"

#include <algorithm>
#include <expected>

#include "checker/extraction/extract.h"
#include "checker/finding/find.h"
#include "checker/judging/judge.h"
#include "checker/report.h"
#include "layout/names.h"

namespace checker {
namespace {

// ".sum32[TAG] or .crc32[TAG]": the endings of a name with a tag.
std::string taggedEndings() {
  std::vector<std::string> endings;
  for (const std::string& word : checksum::methodWords()) endings.push_back("." + word + "[TAG]");
  return listed(endings, " or ");
}

using checksum::Method;
using platform::Disk;
using platform::DiskFile;
using platform::DiskFilePtr;

// The methods, orders and block size to try: those given, then the name's
// clues. A name that ends in "]" without a method's tag is refused.
std::expected<Choices, Failure> choicesFor(const std::string& name, const CheckOptions& options,
                                           FileReport& report) {
  Choices choices;
  const auto clues = layout::nameClues(name);
  if (clues) report.nameTag = clues->tag;
  if (options.method) {
    choices.methods = {*options.method};
  } else if (!clues) {
    return std::unexpected(refusal("the name ends in \"]\" but not in " + taggedEndings() +
                                   "; give -t to check it anyway"));
  } else if (clues->method != Method::unknown) {
    choices.methods = {clues->method};
  }
  if (options.order) choices.orders = {*options.order};
  choices.blockSize = options.blockSize;
  return choices;
}

struct UpgradeFile {
  DiskFilePtr file;
  std::uint64_t length = 0;
};

std::expected<UpgradeFile, Failure> openUpgradeFile(Disk& disk, const std::string& name) {
  auto opened = disk.openRegularForReading(name);
  if (!opened) {
    // What the file is needs no operation before it; the system's failures do.
    const platform::ErrorKind kind = opened.error().kind;
    if (kind == platform::ErrorKind::isDirectory || kind == platform::ErrorKind::notRegularFile) {
      return std::unexpected(systemFailure(opened.error()));
    }
    return std::unexpected(operationFailure("open", std::nullopt, opened.error()));
  }
  auto info = (*opened)->info();
  if (!info) return std::unexpected(operationFailure("open", std::nullopt, info.error()));
  if (info->size == 0) {
    return std::unexpected(refusal("empty: an upgrade file holds at least its 4-byte trailer"));
  }
  if (info->size < layout::kChecksumSize) {
    return std::unexpected(refusal(plural(info->size, "byte", "bytes") +
                                   ": too short for an upgrade file, whose trailer alone takes 4"));
  }
  return UpgradeFile{std::move(*opened), info->size};
}

// The chosen layout's verdict, the others that are valid too, and the tag
// in the name, which must be the trailer's bytes.
void reportJudgement(const Judgement& judgement, FileReport& report) {
  const Judged& chosen = *judgement.chosen;
  report.found = true;
  report.params = chosen.params;
  report.imageLength = chosen.verdict.imageLength;
  report.blockCount = chosen.verdict.blockCount;
  report.tag = layout::checksumTag(chosen.verdict.trailer, report.params.order);
  report.faults = chosen.verdict.faults;
  report.alsoValidCount = judgement.alsoValidCount;
  report.alsoValid.assign(
      judgement.alsoValid.begin(),
      judgement.alsoValid.begin() +
          static_cast<std::ptrdiff_t>(std::min(judgement.alsoValid.size(), kLayoutsListed)));
  if (report.nameTag && *report.nameTag != report.tag) {
    report.faults.add({FaultKind::tag, 0, 0, 0, 0});
  }
}

// The checks of one file, in the order they run; a failure ends them.
std::expected<void, Failure> check(Disk& disk, const std::string& name, const CheckOptions& options,
                                   const std::vector<std::string>& inputs, FileReport& report) {
  auto choices = choicesFor(name, options, report);
  if (!choices) return std::unexpected(choices.error());
  auto opened = openUpgradeFile(disk, name);
  if (!opened) return std::unexpected(opened.error());
  DiskFile& file = *opened->file;
  report.fileLength = opened->length;
  if (choices->blockSize && !layout::imageLengthOf(report.fileLength, *choices->blockSize)) {
    // No file of this block size has this length.
    report.found = true;
    report.params = {choices->methods.front(), choices->orders.front(), *choices->blockSize};
    report.faults.add({FaultKind::length, 0, report.fileLength, 0, 0});
    return {};
  }
  auto found = findLayouts(file, report.fileLength, *choices);
  if (!found) return std::unexpected(found.error());
  auto judged = judge(file, report.fileLength, *found);
  if (!judged) return std::unexpected(judged.error());
  report.unverified = found->unverified;
  const bool valid = judged->chosen && judged->chosen->verdict.faults.total == 0;
  if (!valid && !found->complete) {
    // The true layout may be among those not examined: no verdict.
    return std::unexpected(
        refusal("cannot tell its layout: more layouts fit its bytes than can be examined (" +
                std::to_string(found->unverified) + " not examined); give -s, -t and -e"));
  }
  if (!judged->chosen) {
    // Nothing fits: found stays false.
    if (!options.method) report.notGiven.push_back("-t");
    if (!options.order) report.notGiven.push_back("-e");
    if (!options.blockSize) report.notGiven.push_back("-s");
    return {};
  }
  reportJudgement(*judged, report);
  const bool extract = options.extract && report.ok();
  if (extract) {
    if (auto one = oneImageToExtract(report, *judged); !one) return one;
  }
  if (options.image || extract) {
    auto streamed = streamImage(disk, file, report, judged->chosen->verdict, options, inputs);
    if (!streamed) return streamed;
  }
  if (auto now = file.info(); !now || now->size != report.fileLength) {
    return std::unexpected(failureOf(FailureKind::fileChanged));
  }
  return {};
}

}  // namespace

FileReport checkFile(Disk& disk, const std::string& name, const CheckOptions& options,
                     const std::vector<std::string>& inputs) {
  FileReport report;
  report.file = name;
  if (auto checked = check(disk, name, options, inputs, report); !checked) {
    report.failure = checked.error();
  }
  return report;
}

}  // namespace checker
