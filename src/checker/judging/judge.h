// SPDX-License-Identifier: Apache-2.0
// Judges a file under the layouts that were found: the valid one reported,
// or, for an invalid file, the best guess at what it was meant to be.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "checker/finding/find.h"
#include "checker/judging/verify_file.h"

namespace checker {

struct Judged {
  Params params;
  Verdict verdict;
};

struct Judgement {
  std::optional<Judged> chosen;   // the valid layout, or the best guess
  std::vector<Params> alsoValid;  // the first ones
  std::uint64_t alsoValidCount = 0;
};

std::expected<Judgement, Failure> judge(platform::DiskFile& file, std::uint64_t length,
                                        const Detection& found);

}  // namespace checker
