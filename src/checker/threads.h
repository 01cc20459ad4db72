// SPDX-License-Identifier: Apache-2.0
// Large files are read and checked by several threads side by side, each
// with a handle and a buffer of its own, through positional reads of one
// open file.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "checker/judging/verify.h"
#include "platform/disk.h"
#include "platform/failure.h"
#include "platform/parallel.h"

namespace checker {

// Every program's one failure type.
using platform::Failure;
using platform::FailureKind;
using platform::failureOf;
using platform::failureText;
using platform::operationFailure;
using platform::refusal;
using platform::systemFailure;

// Parts of a pass on threads of their own.
using platform::inParallel;
using platform::Outcome;
using platform::ThreadStarter;

// One thread per 4 MiB, up to the CPUs this process may use and at most 8.
unsigned threadsFor(std::uint64_t length);

// Reads exactly buffer.size() bytes at the offset: a file that ends sooner
// has changed since its length was taken.
Outcome readExactly(platform::DiskFile& file, std::uint64_t offset, std::span<std::uint8_t> buffer);

// A handle of this thread's own when threads share the file: on Windows the
// reads on one handle wait for each other. None when the name leads
// elsewhere now; the shared handle then reads the file that was opened.
platform::DiskFilePtr ownHandle(platform::DiskFile& file, unsigned threads);

// Reads [begin, end) of the file piece by piece into a buffer of this thread,
// until stop says so.
Outcome readRange(platform::DiskFile& file, const FileRange& range,
                  const std::function<void(std::span<const std::uint8_t>)>& use,
                  const std::function<bool()>& stop = {});

// Equal parts of [begin, end).
std::vector<FileRange> splitEvenly(std::uint64_t begin, std::uint64_t end, unsigned parts);

}  // namespace checker
