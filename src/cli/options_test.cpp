// SPDX-License-Identifier: Apache-2.0
#include "cli/options.h"

#include <gtest/gtest.h>

#include <sstream>

namespace cli {
namespace {

// Each newline ends a line, so "a\n\nb\n" gives "a", "" and "b". Text after the last newline would
// not be returned, which is why the end is checked.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(text.substr(start, nl - start));
  }
  // After the last newline start equals the text's size; anything less means an unfinished line.
  // An EXPECT is needed here, since an ASSERT cannot be used in a function that returns a value.
  EXPECT_EQ(start, text.size()) << "text must end with a newline";
  return out;
}

TEST(UsageText, IsTheThirteenPinnedLines) {
  // The 17 bytes of "usage: fwSealcode" and the space that comes before each piece.
  const std::string pad18(18, ' ');
  // The last, empty entry is the blank line that closes the usage text.
  const std::vector<std::string> expected = {
      "usage: fwSealcode [-h|--help] -n|--name \"<value>\" [-t|--type \"<value>\"]",
      pad18 + "[-e|--en \"<value>\"] [-s|--section <integer>]",
      "",
      pad18 + "这是一个用于固件校验码工具, 制作升级文件",
      "",
      "Arguments:",
      "",
      "  -h  --help     Print help information",
      "  -n  --name     bin文件名, 譬如 test.bin",
      "  -t  --type     校验方式: sum32,crc32. Default: sum32",
      "  -e  --en       校验码大小端: little,big. Default: little",
      "  -s  --section  分块大小: 0,1024,2048. Default: 0",
      "",
  };
  EXPECT_EQ(lines(usageText()), expected);

  // Lengths in bytes, not characters: each Chinese character counts 3 in UTF-8, so the description
  // line is 18 + 59 = 77. This also catches a change of encoding that alters the expected strings
  // above in the same way. The wrapping depends on these counts.
  const std::vector<std::size_t> byteCounts = {71, 62, 0, 77, 0, 10, 0, 39, 46, 58, 64, 54, 0};
  std::vector<std::size_t> actual;
  for (const auto& line : lines(usageText())) actual.push_back(line.size());
  EXPECT_EQ(actual, byteCounts);
}

// Compares against usageText() itself, so a new wording needs a change only in the test above.
TEST(UsageText, HelpAddsOneNewlineAndErrorsPrefixTheMessage) {
  EXPECT_EQ(helpOutput(), usageText() + "\n");
  EXPECT_EQ(argumentErrorOutput("[-n|--name] is required"),
            "[-n|--name] is required\n" + usageText());
}

struct ParseCase {
  std::vector<std::string> args;  // without the program path
  // An empty value shows as nothing after the equals sign, as in "t= e=little".
  std::string expected;           // "help", "error: <message>" or "n=.. t=.. e=.. s=.."
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ParseCase. Brackets around each word make empty words and spaces visible in a failure.
void PrintTo(const ParseCase& c, std::ostream* out) {
  for (const auto& arg : c.args) *out << " [" << arg << "]";
}

// The two other alternatives are ruled out first, so the last std::get cannot throw. A new
// alternative in ParseResult needs a branch here.
std::string describe(const ParseResult& result) {
  if (std::holds_alternative<HelpRequested>(result)) return "help";
  if (const auto* error = std::get_if<ArgumentError>(&result)) return "error: " + error->message;
  const auto& o = std::get<Options>(result);
  std::ostringstream out;
  out << "n=" << o.name << " t=" << o.type << " e=" << o.en << " s=" << o.section;
  return out.str();
}

class ParseTable : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTable, GivesValuesOrMessage) {
  // Stands in the place of the program's path, which the parser skips; without it the first word
  // of each case would be ignored.
  std::vector<std::string> args = {"C:\\tools\\whatever.exe"};
  args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
  EXPECT_EQ(describe(parseArguments(args)), GetParam().expected);
}

// Begins with a space so that it can follow "n=fw.bin" directly. It repeats the initialisers of
// Options and must change with them.
const std::string kDefaults = " t=sum32 e=little s=0";

// Many rows pin an order of checks rather than a single rule. With "-t -n fw.bin", name is looked
// up first and takes both of its words, so type finds its next word gone and stays empty. With "-n
// a=b.bin" the value is taken whole, while "--name=a=b.bin" is split at its last equals sign and
// is not recognised. The integer rows sit on both sides of the 32-bit limits. Tests are named by
// index, so a row put in the middle renumbers those after it; add rows at the end to keep names
// stable.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseTable,
    ::testing::Values(
        ParseCase{{}, "error: [-n|--name] is required"},
        // Help before anything else.
        ParseCase{{"-h"}, "help"}, ParseCase{{"--help"}, "help"},
        ParseCase{{"extra", "-s", "abc", "--help"}, "help"},
        ParseCase{{"-n", "fw.bin", "-s", "0x400", "-h"}, "help"},
        ParseCase{{"--help="}, "error: not enough arguments for -h|--help"},
        ParseCase{{"-h=x"}, "help"},
        // Value forms.
        ParseCase{{"-n", "fw.bin"}, "n=fw.bin" + kDefaults},
        ParseCase{{"--name", "fw.bin"}, "n=fw.bin" + kDefaults},
        ParseCase{{"--name=fw.bin"}, "n=fw.bin" + kDefaults},
        ParseCase{{"-n=fw.bin"}, "n=fw.bin" + kDefaults},
        ParseCase{{"-n", "a=b.bin"}, "n=a=b.bin" + kDefaults},
        ParseCase{{"--name=a=b.bin"}, "error: [-n|--name] is required"},
        ParseCase{{"--name="}, "error: not enough arguments for -n|--name"},
        ParseCase{{"-n"}, "error: not enough arguments for -n|--name"},
        ParseCase{{"-n", "-t"}, "n=-t" + kDefaults},
        ParseCase{{"-t", "-n", "fw.bin"}, "n=fw.bin t= e=little s=0"},
        ParseCase{{"-n", ""}, "n=" + kDefaults},
        ParseCase{{"-n", "fw.bin", "-t", ""}, "n=fw.bin t= e=little s=0"},
        ParseCase{{"-n", "-hex.bin"}, "n=-hex.bin" + kDefaults},
        // Repetition, groups and case.
        ParseCase{{"-n", "a.bin", "-n", "b.bin"}, "error: [-n|--name] can only be present once"},
        ParseCase{{"--name", "a.bin", "-n", "b.bin"},
                  "error: [-n|--name] can only be present once"},
        ParseCase{{"-nn", "fw.bin"}, "error: [-n|--name] argument: The parameter must follow"},
        ParseCase{{"-n", "fw.bin", "-see"}, "error: [-e|--en] argument: The parameter must follow"},
        ParseCase{{"-N", "fw.bin"}, "error: [-n|--name] is required"},
        ParseCase{{"--Name", "fw.bin"}, "error: [-n|--name] is required"},
        ParseCase{{"--nam", "fw.bin"}, "error: [-n|--name] is required"},
        // Left-over arguments.
        ParseCase{{"-n", "fw.bin", "extra"}, "error: unknown arguments extra"},
        ParseCase{{"-n", "fw.bin", "x", "", "-s1024", "y"}, "error: unknown arguments x -s1024 y"},
        ParseCase{{"-n", "fw.bin", "", ""}, "n=fw.bin" + kDefaults},
        ParseCase{{"-s", "1024", "-t", "crc32", "-n", "fw.bin"},
                  "n=fw.bin t=crc32 e=little s=1024"},
        ParseCase{{"-n", "fw.bin", "-t", "md5", "-e", "BIG"}, "n=fw.bin t=md5 e=BIG s=0"},
        // The section integer.
        ParseCase{{"-n", "fw.bin", "-s", "-5"}, "n=fw.bin t=sum32 e=little s=-5"},
        ParseCase{{"-n", "fw.bin", "-s", "+1024"}, "n=fw.bin t=sum32 e=little s=1024"},
        ParseCase{{"-n", "fw.bin", "-s", "01024"}, "n=fw.bin t=sum32 e=little s=1024"},
        ParseCase{{"-n", "fw.bin", "--section=0000000000002048"},
                  "n=fw.bin t=sum32 e=little s=2048"},
        ParseCase{{"-n", "fw.bin", "-s", "-2147483648"}, "n=fw.bin t=sum32 e=little s=-2147483648"},
        ParseCase{{"-n", "fw.bin", "-s", "2147483647"}, "n=fw.bin t=sum32 e=little s=2147483647"},
        ParseCase{{"-n", "fw.bin", "-s", "2147483648"},
                  "error: [-s|--section] bad integer value [2147483648]"},
        ParseCase{{"-n", "fw.bin", "-s", "-2147483649"},
                  "error: [-s|--section] bad integer value [-2147483649]"},
        ParseCase{{"-n", "fw.bin", "-s", "0x400"},
                  "error: [-s|--section] bad integer value [0x400]"},
        ParseCase{{"-n", "fw.bin", "-s", "1_024"},
                  "error: [-s|--section] bad integer value [1_024]"},
        ParseCase{{"-n", "fw.bin", "-s", " 1"}, "error: [-s|--section] bad integer value [ 1]"},
        ParseCase{{"-n", "fw.bin", "-s", "+"}, "error: [-s|--section] bad integer value [+]"},
        ParseCase{{"-n", "fw.bin", "-s", ""}, "error: [-s|--section] bad integer value []"},
        ParseCase{{"-n", "fw.bin", "-s", "99999999999999999999"},
                  "error: [-s|--section] bad integer value [99999999999999999999]"},
        ParseCase{{"-s", "abc"}, "error: [-n|--name] is required"},
        ParseCase{{"-n", "fw.bin", "-s", "abc", "-s", "1"},
                  "error: [-s|--section] bad integer value [abc]"},
        ParseCase{{"-n", "fw.bin", "-s", "1", "-s", "abc"},
                  "error: [-s|--section] can only be present once"},
        ParseCase{{"-n", "fw.bin", "-s"}, "error: not enough arguments for -s|--section"}),
    [](const ::testing::TestParamInfo<ParseCase>& param) { return std::to_string(param.index); });

}  // namespace
}  // namespace cli
