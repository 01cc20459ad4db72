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

Fatal fatalFailure(platform::Error error) {
  return {{}, {}, std::move(error), activeCalls()};
}

Fatal fileFailure(std::string_view operation, std::string_view name, platform::Error error) {
  return {std::string(operation), std::string(name), std::move(error), activeCalls()};
}

std::string fatalMessage(const Fatal& fatal) {
  if (fatal.operation.empty()) return std::string(platform::errorText(fatal.error));
  return platform::operationText(fatal.operation, fatal.name, fatal.error);
}

std::string fatalReport(const Fatal& fatal) {
  std::string report = "panic: " + fatalMessage(fatal) + "\n\n";
  for (const std::string& call : fatal.calls) report += call + "\n";
  return report;
}

}  // namespace builder
