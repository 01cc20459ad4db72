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
  callStack().push_back(name);
}
CallScope::~CallScope() {
  callStack().pop_back();
}

std::vector<std::string> activeCalls() {
  const auto& stack = callStack();
  return {stack.rbegin(), stack.rend()};
}

Failure fatalFailure(platform::Error error) {
  Failure failure = platform::systemFailure(std::move(error));
  failure.calls = activeCalls();
  return failure;
}

Failure outOfMemory() {
  Failure failure = platform::failureOf(platform::FailureKind::outOfMemory);
  failure.calls = activeCalls();
  return failure;
}

Failure fileFailure(std::string_view operation, std::string_view name, platform::Error error) {
  Failure failure =
      platform::operationFailure(std::string(operation), std::string(name), std::move(error));
  failure.calls = activeCalls();
  return failure;
}

Failure traced(Failure failure) {
  failure.calls = activeCalls();
  return failure;
}

std::string fatalReport(const Failure& failure) {
  std::string report = "panic: " + platform::failureText(failure) + "\n\n";
  for (const std::string& call : failure.calls) report += call + "\n";
  return report;
}

}  // namespace builder
