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

Fatal fatalFailure(std::string text) {
  return {std::move(text), activeCalls()};
}

Fatal fileFailure(std::string_view operation, std::string_view name, std::string_view message) {
  std::string text(operation);
  text += ' ';
  text += name;
  text += ": ";
  text += message;
  return fatalFailure(std::move(text));
}

std::string fatalReport(const Fatal& fatal) {
  std::string report = "panic: " + fatal.text + "\n\n";
  for (const std::string& call : fatal.calls) report += call + "\n";
  return report;
}

}  // namespace builder
