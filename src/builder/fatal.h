// SPDX-License-Identifier: Apache-2.0
// The writer's failures carry the trace of its own active calls, which its
// panic report lists.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/failure.h"

namespace builder {

using platform::Failure;

// Marks a call as active for as long as the object lives.
class CallScope {
 public:
  explicit CallScope(const char* name);
  ~CallScope();
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;
};

// The active calls, innermost first.
std::vector<std::string> activeCalls();

// A failure from below, with the calls active now.
Failure traced(Failure failure);
// The same for memory that ran out, and for an operation on a file: "open",
// "read", "write", "rename" (of both names).
Failure outOfMemory();
Failure fileFailure(std::string_view operation, std::string_view name, platform::Error error);

// "panic: ", what the user reads of it, an empty line, then the calls, one
// per line.
std::string fatalReport(const Failure& failure);

}  // namespace builder
