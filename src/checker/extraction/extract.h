// SPDX-License-Identifier: Apache-2.0
// The image of a checked file, streamed to a comparison with another file
// or extracted: to a file that takes its name only once every byte has
// verified, or to standard output.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "checker/check.h"
#include "checker/judging/judge.h"

namespace checker {

// Whether --extract OUT writes to standard output: "-", or a link to what
// standard output is (/dev/stdout, /dev/fd/1); the report then goes to
// standard error.
bool extractsToStandardOutput(platform::Disk& disk, const std::string& out);

// An extraction needs one image: layouts of other block sizes give other
// bytes, and the file cannot say which one it carries. The refusal, if so.
std::expected<void, Failure> oneImageToExtract(const FileReport& report,
                                               const Judgement& judgement);

// One more pass over a valid file, or one compared with an image: the image
// goes to the comparison and the extraction, and the file must verify as it
// did before. inputs: every file of the run, which an extraction must not
// replace.
std::expected<void, Failure> streamImage(platform::Disk& disk, platform::DiskFile& file,
                                         FileReport& report, const Verdict& judged,
                                         const CheckOptions& options,
                                         const std::vector<std::string>& inputs);

}  // namespace checker
