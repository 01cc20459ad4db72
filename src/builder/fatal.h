// SPDX-License-Identifier: Apache-2.0
// Fatal failures and the trace of the tool's own active calls they carry.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace builder {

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

// A failure that ends the run: an operation on a file, or the run itself
// (no operation), and why.
struct Fatal {
  std::string operation;  // "open", "read", "write", "rename"
  std::string name;       // of the file, or both files of a rename
  platform::Error error;
  std::vector<std::string> calls;  // as active where the failure arose
};

Fatal fatalFailure(platform::Error error);
Fatal fileFailure(std::string_view operation, std::string_view name, platform::Error error);

// What the user reads: "op name: text" (see platform::operationText), or the
// text alone for the run itself.
std::string fatalMessage(const Fatal& fatal);
// "panic: ", the message, an empty line, then the calls, one per line.
std::string fatalReport(const Fatal& fatal);

}  // namespace builder
