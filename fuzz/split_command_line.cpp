// SPDX-License-Identifier: Apache-2.0
// Splitting never fails, and quoting the pieces by the Windows rules and
// splitting again gives the same pieces.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/text.h"

namespace {

std::string quote(const std::string& arg) {
  // An empty argument needs its quotes, or it would vanish between the spaces.
  if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) return arg;
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are special only before a quote: two and a quote become five and the quote,
    // while two before a letter stay two.
    out.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  // Doubled, so that the closing quote is not read as escaped.
  out.append(2 * backslashes, '\\');
  return out + "\"";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string line(reinterpret_cast<const char*>(data), size);
  auto pieces = platform::splitCommandLine(line);
  if (pieces.empty()) std::abort();

  std::string rebuilt = "prog";
  for (std::size_t i = 1; i < pieces.size(); ++i) rebuilt += " " + quote(pieces[i]);
  auto again = platform::splitCommandLine(rebuilt);
  // The first piece never goes through quote(), so it is left out of the comparison.
  pieces[0] = "prog";
  if (again != pieces) std::abort();
  return 0;
}
