// SPDX-License-Identifier: Apache-2.0
#include "platform/text.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(SplitCommandLine, Table) {
  struct Case {
    const char* line;
    std::vector<std::string> expected;  // after the program path
  };
  // In the row a\\\"b, three backslashes before a quote give one backslash and a literal quote. In
  // "a""b c" the doubled quote ends quoting, so the blank splits, and the last quote opens a part
  // that never closes.
  const Case cases[] = {
      {"prog", {}},
      {"prog   ", {}},
      {"prog a b\tc", {"a", "b", "c"}},
      {"prog \"a b\" c", {"a b", "c"}},
      {"prog \"\"", {""}},
      {"prog \"\" x", {"", "x"}},
      {"prog a\\b\\c", {"a\\b\\c"}},
      {"prog a\\\\b", {"a\\\\b"}},
      {"prog a\\\"b", {"a\"b"}},
      {"prog a\\\\\"b c\"", {"a\\b c"}},
      {"prog a\\\\\\\"b", {"a\\\"b"}},
      {"prog \"C:\\dir\\\\\"", {"C:\\dir\\"}},
      {"prog \"a\"\"b\"", {"a\"b"}},
      {"prog \"a\"\"b c\"", {"a\"b", "c"}},
      {"prog \"\"\"\"", {"\""}},
      {"prog a\"b c\"d", {"ab cd"}},
      {"prog \"unterminated arg", {"unterminated arg"}},
      {"prog -n \"固件 1.bin\"", {"-n", "固件 1.bin"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> expected = {"prog"};
    expected.insert(expected.end(), c.expected.begin(), c.expected.end());
    EXPECT_EQ(splitCommandLine(c.line), expected) << c.line;
  }
}

// By the argument rules \" would be a literal quote, and the path would run on into x.
TEST(SplitCommandLine, ProgramPathKeepsBackslashesAndDropsQuotes) {
  EXPECT_EQ(splitCommandLine("\"C:\\Program Files\\fw\\\" x")[0], "C:\\Program Files\\fw\\");
  EXPECT_EQ(splitCommandLine("\"C:\\Program Files\\fw\\\" x")[1], "x");
  EXPECT_EQ(splitCommandLine("C:\\fw\\tool.exe -h")[0], "C:\\fw\\tool.exe");
}

TEST(Utf8ToUtf16, Table) {
  struct Case {
    std::string in;
    std::u16string out;
  };
  // E6 A0 is a valid start, so it becomes one U+FFFD; A0 cannot follow ED, so there each byte gets
  // its own. Literals are split before "a" because \x would take it as a hex digit.
  const Case cases[] = {
      {"", u""},
      {"abc", u"abc"},
      {"校验", u"校验"},
      {"\xF0\x9F\x98\x80", u"\U0001F600"},
      {"\xFF", u"\uFFFD"},
      {"\x80"
       "a",
       u"\uFFFDa"},
      {"\xC0\xAF", u"\uFFFD\uFFFD"},                      // overlong
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},            // surrogate
      {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // past U+10FFFF
      {"\xE6\xA0"
       "a",
       u"\uFFFDa"},             // truncated, then ASCII
      {"\xE6\xA0", u"\uFFFD"},  // truncated at the end
  };
  for (const Case& c : cases) EXPECT_EQ(utf8ToUtf16(c.in), c.out) << c.in;
}

TEST(Utf8ToUtf16, CarryCompletesASequenceAcrossWrites) {
  const std::string text = "a校\xF0\x9F\x98\x80z";
  // The text has 9 bytes, so cut 2 leaves E6 in the carry and cuts 0 and 9 make one half empty.
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    std::string carry;
    std::u16string joined = utf8ToUtf16(text.substr(0, cut), &carry);
    joined += utf8ToUtf16(text.substr(cut), &carry);
    EXPECT_EQ(joined, u"a校\U0001F600z") << cut;
    EXPECT_TRUE(carry.empty());
  }
  std::string carry;
  EXPECT_EQ(utf8ToUtf16("x\xE6\xA0", &carry), u"x");
  EXPECT_EQ(carry, "\xE6\xA0");
  // The held E6 A0 cannot continue with "!", so both bytes become one U+FFFD ahead of it.
  EXPECT_EQ(utf8ToUtf16("!", &carry), u"\uFFFD!");
}

}  // namespace
}  // namespace platform

namespace platform {
namespace {

TEST(Wtf8, LoneSurrogatesSurviveTheRoundTrip) {
  // The last name has the low surrogate first, so the two form no pair and must not be joined.
  const std::u16string names[] = {
      u"fw.bin",
      u"固件.bin",
      u"\U0001F600.bin",
      std::u16string(u"fw") + char16_t(0xD800) + u".bin",
      std::u16string(1, char16_t(0xDFFF)),
      std::u16string(u"a") + char16_t(0xDC00) + char16_t(0xD800),
  };
  for (const std::u16string& name : names) {
    std::string wtf8 = utf16ToWtf8(name);
    EXPECT_EQ(wtf8ToUtf16(wtf8), name);
  }
  EXPECT_EQ(utf16ToWtf8(std::u16string(u"fw") + char16_t(0xD800)), "fw\xED\xA0\x80");
  EXPECT_EQ(utf16ToWtf8(u"\U0001F600"), "\xF0\x9F\x98\x80");
}

TEST(Wtf8, TextThatNoNameGivesIsRefused) {
  // ED A0 is refused as cut short, although ED A0 80 is a valid lone surrogate.
  for (const char* text : {"\xFF", "\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0", "a\x80",
                           "\xF4\x90\x80\x80", "\xF0\x9F\x98"}) {
    EXPECT_FALSE(wtf8ToUtf16(text)) << text;
  }
}

TEST(Printable, EscapesControlsAndWhatIsNoUtf8AndKeepsTheRest) {
  const std::pair<std::string, std::string> cases[] = {
      {"app.bin", "app.bin"},
      {"\xe5\x9b\xba\xe4\xbb\xb6 1.bin", "\xe5\x9b\xba\xe4\xbb\xb6 1.bin"},  // kept as UTF-8
      {std::string("a\x1b[2J\r\b\x07\0\x7f", 10), "a\\x1b[2J\\x0d\\x08\\x07\\x00\\x7f"},
      {"\xc2\x9b"
       "2J",
       "\\xc2\\x9b2J"},  // U+009B, CSI
      {"\xc2\xa0\xef\xbf\xbd\xf0\x9f\x98\x80", "\xc2\xa0\xef\xbf\xbd\xf0\x9f\x98\x80"},
      {"\x9b\xff\xc0\xaf", "\\x9b\\xff\\xc0\\xaf"},           // no UTF-8, overlong
      {"\xed\xa0\x80\xe2\x82", "\\xed\\xa0\\x80\\xe2\\x82"},  // a surrogate, a cut sequence
      {"back\\slash", "back\\slash"},
  };
  for (const auto& [text, shown] : cases) EXPECT_EQ(printable(text), shown) << text;
}

}  // namespace
}  // namespace platform
