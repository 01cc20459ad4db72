// SPDX-License-Identifier: Apache-2.0
#include "builder/fatal.h"

namespace builder {
namespace {

// One build runs on one thread, so a plain stack is enough.
std::vector<const char*>& callStack() {
  static std::vector<const char*> stack;
  return stack;
}

}  // namespace

CallScope::CallScope(const char* name) {
  // Only the pointer is kept, so the text must live as long as the scope, as a string literal
  // does.
  callStack().push_back(name);
}
// Removes whatever is on top, so scopes must end in the reverse order of their start, as local
// variables do.
CallScope::~CallScope() {
  callStack().pop_back();
}

std::vector<std::string> activeCalls() {
  const auto& stack = callStack();
  return {stack.rbegin(), stack.rend()};
}

Failure traced(Failure failure) {
  failure.calls = activeCalls();
  return failure;
}

Failure outOfMemory() {
  return traced(platform::failureOf(platform::FailureKind::outOfMemory));
}

Failure fileFailure(std::string_view operation, std::string_view name, platform::Error error) {
  return traced(
      platform::operationFailure(std::string(operation), std::string(name), std::move(error)));
}

std::string fatalReport(const Failure& failure) {
  std::string report = "panic: " + platform::failureText(failure) + "\n\n";
  for (const std::string& call : failure.calls) report += call + "\n";
  return report;
}

}  // namespace builder
