// Pure text helpers for the Windows side: command-line splitting and UTF-8 to
// UTF-16 conversion. They touch no system, so every build tests them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Splits a command line (as UTF-8) by the Windows rules: blanks and tabs
// outside quotes separate; 2n backslashes before a quote give n and the quote
// toggles quoting; 2n+1 give n and a literal quote; inside quotes "" gives a
// literal quote and ends the quoted part. The first piece is the program path,
// which ends at the first blank or tab outside quotes and knows no escapes.
std::vector<std::string> splitCommandLine(std::string_view commandLine);

// UTF-8 to UTF-16; every ill-formed part becomes one U+FFFD. With a carry, an
// incomplete sequence at the end waits there for the next call, and the
// carry's bytes are decoded first; without one it becomes U+FFFD.
std::u16string utf8ToUtf16(std::string_view text, std::string* carry = nullptr);

}  // namespace platform
