// SPDX-License-Identifier: Apache-2.0
// Work shared out over threads, for reads of large files: each part on a
// thread of its own, with what any part throws made its failure.
#pragma once

#include <atomic>
#include <condition_variable>
#include <expected>
#include <functional>
#include <mutex>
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

// Where threads wait for each other's progress, kept in atomics: a thread
// whose condition is not yet met yields a while before it sleeps, and a
// change wakes sleepers only when there are some. The other thread is nearly
// always about to be done, and a sleep and a wake-up cost a system call each;
// under Wine, a call to its server.
class Progress {
 public:
  template <class Ready>
  void await(Ready ready) {
    for (int i = 0; i < kYields && !ready(); ++i) std::this_thread::yield();
    if (ready()) return;
    std::unique_lock lock(mutex_);
    ++sleepers_;
    changed_.wait(lock, ready);
    --sleepers_;
  }
  // After the atomics that the conditions read have changed.
  void changed() {
    if (sleepers_.load() == 0) return;
    // Taken and left, so that no sleeper is between its test and its sleep.
    { std::scoped_lock lock(mutex_); }
    changed_.notify_all();
  }

 private:
  static constexpr int kYields = 256;
  std::atomic<int> sleepers_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
};

}  // namespace platform
