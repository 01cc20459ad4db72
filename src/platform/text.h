// SPDX-License-Identifier: Apache-2.0
// Pure text helpers: command-line splitting and UTF-8 to UTF-16 conversion
// for the Windows side, and text from outside made safe for a terminal. They
// touch no system, so every build tests them.
#pragma once

#include <optional>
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

// UTF-16 to WTF-8: UTF-8, except that an unpaired surrogate is kept as the
// three bytes of its code point, so a Windows name survives the round trip.
std::string utf16ToWtf8(std::u16string_view text);
// The reverse. Nothing when the text is no WTF-8, since no UTF-16 name then
// corresponds to it.
std::optional<std::u16string> wtf8ToUtf16(std::string_view text);

// The text as a terminal may show it: control characters (C0, DEL and the
// C1 range, whose CSI moves the cursor on some terminals) and bytes that are
// no UTF-8 as \xNN; everything else, non-ASCII letters too, as it is. For
// names and words from outside the program, in its messages.
std::string printable(std::string_view text);

}  // namespace platform
