// SPDX-License-Identifier: Apache-2.0
#include "checker/threads.h"

#include <algorithm>
#include <exception>
#include <new>
#include <system_error>
#include <utility>

namespace checker {
namespace {

// The buffer of a thread's pass that reads in order.
constexpr std::size_t kThreadBufferSize = std::size_t{256} << 10;
constexpr std::uint64_t kBytesPerThread = std::uint64_t{4} << 20;
constexpr unsigned kMostThreads = 8;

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

Outcome readExactly(platform::DiskFile& file, std::uint64_t offset,
                    std::span<std::uint8_t> buffer) {
  while (!buffer.empty()) {
    auto got = file.readAt(offset, buffer);
    if (!got) return std::unexpected(operationFailure("read", std::nullopt, got.error()));
    if (*got == 0) return std::unexpected(failureOf(FailureKind::fileChanged));
    const std::size_t n = std::min(*got, buffer.size());
    buffer = buffer.subspan(n);
    offset += n;
  }
  return {};
}

platform::DiskFilePtr ownHandle(platform::DiskFile& file, unsigned threads) {
  if (threads < 2) return nullptr;
  auto own = file.reopenForThread();
  return own ? std::move(*own) : nullptr;
}

Outcome readRange(platform::DiskFile& file, const FileRange& range,
                  const std::function<void(std::span<const std::uint8_t>)>& use,
                  const std::function<bool()>& stop) {
  platform::PageBuffer memory(kThreadBufferSize);
  if (!memory.allocated()) return std::unexpected(failureOf(FailureKind::outOfMemory));
  for (std::uint64_t offset = range.begin; offset < range.end && !(stop && stop());) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(kThreadBufferSize, range.end - offset));
    auto piece = memory.span().first(want);
    if (auto read = readExactly(file, offset, piece); !read) return read;
    use(piece);
    offset += want;
  }
  return {};
}

std::vector<FileRange> splitEvenly(std::uint64_t begin, std::uint64_t end, unsigned parts) {
  std::vector<FileRange> ranges;
  const std::uint64_t length = end - begin;
  for (unsigned i = 0; i < parts; ++i) {
    ranges.push_back({begin + length * i / parts, begin + length * (i + 1) / parts});
  }
  return ranges;
}

unsigned threadsFor(std::uint64_t length) {
  // Once per process: on Linux it reads the cgroup's files.
  static const unsigned cpus = platform::usableCpuCount();
  const std::uint64_t bySize = std::max<std::uint64_t>(1, length / kBytesPerThread);
  return static_cast<unsigned>(std::min<std::uint64_t>({cpus, kMostThreads, bySize}));
}

}  // namespace checker
