// SPDX-License-Identifier: Apache-2.0
#include "checker/judging/judge.h"

#include <algorithm>

namespace checker {
namespace {

using platform::DiskFile;

// The full verdict of a layout verified beside the scan; none for others.
const Verdict* verifiedBesideScan(const Detection& found, const Params& params) {
  auto known = std::ranges::find(found.verified, params, &std::pair<Params, Verdict>::first);
  return known == found.verified.end() ? nullptr : &known->second;
}

// The verdict up to faultLimit faults (see verifyUpTo): the one found beside
// the scan, which is full, or a pass now.
std::expected<Verdict, Failure> verdictUpTo(DiskFile& file, std::uint64_t length,
                                            const Detection& found, const Params& params,
                                            unsigned threads, std::uint64_t faultLimit) {
  if (const Verdict* known = verifiedBesideScan(found, params)) return *known;
  return verifyUpTo(file, params, length, threads, faultLimit);
}

// The candidates told apart, each at its first fault, so that many of them
// cost little.
struct Sorted {
  std::vector<Params> valid;     // with those proved before
  std::vector<Judged> verified;  // of those in valid, the ones verified here
  std::vector<Params> invalid;
};

std::expected<Sorted, Failure> sortOut(DiskFile& file, std::uint64_t length, const Detection& found,
                                       unsigned threads) {
  Sorted sorted{found.proved, {}, {}};
  for (const Params& params : found.toVerify) {
    auto verdict = verdictUpTo(file, length, found, params, threads, 1);
    if (!verdict) return std::unexpected(verdict.error());
    if (verdict->faults.total == 0) {
      sorted.valid.push_back(params);
      sorted.verified.push_back(Judged{params, std::move(*verdict)});
    } else {
      sorted.invalid.push_back(params);
    }
  }
  return sorted;
}

// The verdict of the valid layout reported: from the pass that sorted it
// out or the scan, from the zero run's proof (a file whose blocks that matter are all
// valid, with this trailer), or, for one the sieve proved, a pass now.
std::expected<Judged, Failure> judgeValid(DiskFile& file, std::uint64_t length,
                                          const Detection& found, const Sorted& sorted,
                                          unsigned threads) {
  const Params& params = sorted.valid.front();
  if (auto known = std::ranges::find(sorted.verified, params, &Judged::params);
      known != sorted.verified.end()) {
    return *known;
  }
  const auto byZeroRun = found.proved.begin() + static_cast<std::ptrdiff_t>(found.provedByZeroRun);
  if (std::find(found.proved.begin(), byZeroRun, params) != byZeroRun) {
    Verdict verdict;
    verdict.imageLength = layout::imageLengthOf(length, params.blockSize).value_or(0);
    verdict.blockCount = layout::blockCount(verdict.imageLength, params.blockSize);
    verdict.trailer = layout::storedChecksum(found.trailer, params.order);
    return Judged{params, verdict};
  }
  auto verdict = verdictUpTo(file, length, found, params, threads, UINT64_MAX);
  if (!verdict) return std::unexpected(verdict.error());
  if (verdict->faults.total != 0) return std::unexpected(failureOf(FailureKind::fileChanged));
  return Judged{params, std::move(*verdict)};
}

// The best guess at what an invalid file was meant to be: the one with the
// fewest faults. Each goes once it has as many as the best so far, so only
// those with fewer take a full pass.
std::expected<std::optional<Judged>, Failure> bestGuess(DiskFile& file, std::uint64_t length,
                                                        const Detection& found,
                                                        std::vector<Params> invalid,
                                                        unsigned threads) {
  if (invalid.empty() && found.bestGuess) invalid.push_back(*found.bestGuess);
  std::optional<Judged> best;
  for (const Params& params : invalid) {
    const std::uint64_t limit = best ? best->verdict.faults.total : UINT64_MAX;
    auto verdict = verdictUpTo(file, length, found, params, threads, limit);
    if (!verdict) return std::unexpected(verdict.error());
    if (verdict->faults.total < limit) best = Judged{params, std::move(*verdict)};
  }
  return best;
}

}  // namespace

std::expected<Judgement, Failure> judge(DiskFile& file, std::uint64_t length,
                                        const Detection& found) {
  const unsigned threads = threadsFor(length);
  auto sorted = sortOut(file, length, found, threads);
  if (!sorted) return std::unexpected(sorted.error());
  Judgement judgement;
  if (sorted->valid.empty()) {
    auto guess = bestGuess(file, length, found, std::move(sorted->invalid), threads);
    if (!guess) return std::unexpected(guess.error());
    judgement.chosen = std::move(*guess);
    return judgement;
  }
  std::ranges::stable_sort(sorted->valid, reportedBefore);
  auto chosen = judgeValid(file, length, found, *sorted, threads);
  if (!chosen) return std::unexpected(chosen.error());
  judgement.chosen = std::move(*chosen);
  judgement.alsoValid.assign(sorted->valid.begin() + 1, sorted->valid.end());
  judgement.alsoValidCount = judgement.alsoValid.size() + found.provedUnlisted;
  return judgement;
}

}  // namespace checker
