// Fatal failures and the trace of the tool's own active calls they carry.
#pragma once

#include <string>
#include <string_view>
#include <vector>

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

struct Fatal {
  std::string text;
  std::vector<std::string> calls;  // as active where the failure arose
};

Fatal fatalFailure(std::string text);
// "op name: message", the layout of every failed file operation.
Fatal fileFailure(std::string_view operation, std::string_view name, std::string_view message);

// "panic: ", the text, an empty line, then the calls, one per line.
std::string fatalReport(const Fatal& fatal);

}  // namespace builder
