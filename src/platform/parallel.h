// SPDX-License-Identifier: Apache-2.0
// Work shared out over threads, for reads of large files: each part on a
// thread of its own, with what any part throws made its failure.
#pragma once

#include <expected>
#include <functional>
#include <thread>

#include "platform/failure.h"

namespace platform {

// What fails a part: a read's error, or the file changed while it was read.
using Outcome = std::expected<void, Failure>;

// Starts a thread that runs the task, or throws std::system_error.
using ThreadStarter = std::function<std::jthread(std::function<void()>)>;

// Runs work(i) for every i below count: on threads of their own as far as
// start (by default std::jthread) gives them, the rest on the calling thread.
// The first failure, in the order of i, wins. Every thread started is joined
// before it returns.
Outcome inParallel(unsigned count, const std::function<Outcome(unsigned)>& work,
                   const ThreadStarter& start = {});

}  // namespace platform
