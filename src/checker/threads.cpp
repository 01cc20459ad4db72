// SPDX-License-Identifier: Apache-2.0
#include "checker/threads.h"

#include <algorithm>
#include <utility>

namespace checker {
namespace {

// The buffer of a thread's pass that reads in order.
constexpr std::size_t kThreadBufferSize = std::size_t{256} << 10;
constexpr std::uint64_t kBytesPerThread = std::uint64_t{4} << 20;
constexpr unsigned kMostThreads = 8;

}  // namespace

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
