// SPDX-License-Identifier: Apache-2.0
#include "platform/parallel.h"

#include <exception>
#include <new>
#include <system_error>
#include <utility>
#include <vector>

namespace platform {
namespace {

// A part's work, with what it throws made its failure: out of memory on any
// thread is a typed failure, as it is on the calling one, and not the end
// of the process.
Outcome guarded(const std::function<Outcome(unsigned)>& work, unsigned i) {
  try {
    return work(i);
  } catch (const std::bad_alloc&) {
    return std::unexpected(failureOf(FailureKind::outOfMemory));
  } catch (const std::exception& error) {
    return std::unexpected(refusal(error.what()));
  }
}

}  // namespace

Outcome inParallel(unsigned count, const std::function<Outcome(unsigned)>& work,
                   const ThreadStarter& start) {
  std::vector<Outcome> outcomes(count);
  {
    // Declared after outcomes, so that every thread is joined before they go,
    // however this block is left.
    std::vector<std::jthread> threads;
    threads.reserve(count);
    unsigned i = 0;
    try {
      for (; i + 1 < count; ++i) {
        std::function<void()> task = [&outcomes, &work, i] { outcomes[i] = guarded(work, i); };
        threads.push_back(start ? start(std::move(task)) : std::jthread(std::move(task)));
      }
    } catch (const std::system_error&) {
      // The system gives no more threads: the parts left run here.
    }
    // The calling thread takes the last part, and those that got no thread.
    for (; i < count; ++i) outcomes[i] = guarded(work, i);
  }
  for (Outcome& outcome : outcomes) {
    if (!outcome) return outcome;
  }
  return {};
}

}  // namespace platform
