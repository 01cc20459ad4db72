// SPDX-License-Identifier: Apache-2.0
// fwSealcheck's command line: what each option gives the check, and the
// lines that end the run before it.
#include "checker/options.h"

#include <gtest/gtest.h>

namespace checker {
namespace {

cli::Parsed<CheckArguments> parse(std::vector<std::string> words) {
  words.insert(words.begin(), "fwSealcheck");
  return parseCheckArguments(words, "fwSealcheck 9.9");
}

TEST(CheckArguments, OptionsGiveTheCheckWhatTheySay) {
  const auto parsed = parse({"-t", "crc32", "-e", "big", "-s", "1024", "-n", "app.bin", "-q",
                             "--json", "a.crc32[00000000]", "b"});
  ASSERT_TRUE(std::holds_alternative<CheckArguments>(parsed))
      << std::get<cli::EarlyExit>(parsed).err;
  const auto& arguments = std::get<CheckArguments>(parsed);
  EXPECT_EQ(arguments.files, (std::vector<std::string>{"a.crc32[00000000]", "b"}));
  EXPECT_EQ(arguments.options.method, checksum::Method::crc32);
  EXPECT_EQ(arguments.options.order, layout::ByteOrder::big);
  EXPECT_EQ(arguments.options.blockSize, 1024u);
  EXPECT_EQ(arguments.options.image, "app.bin");
  EXPECT_FALSE(arguments.options.extract);
  EXPECT_TRUE(arguments.quiet && arguments.json);

  // Left out, everything is found out; -s 0 or less is whole mode, as
  // fwSealcode reads it. -e takes its two words only, as -t does and as
  // fwSealsend's do.
  const auto bare = std::get<CheckArguments>(parse({"f"}));
  EXPECT_FALSE(bare.options.method || bare.options.order || bare.options.blockSize);
  const auto whole = std::get<CheckArguments>(parse({"-s", "-5", "-e", "little", "f"}));
  EXPECT_EQ(whole.options.blockSize, 0u);
  EXPECT_EQ(whole.options.order, layout::ByteOrder::little);
  const auto loose = parse({"-e", "LITTLE", "f"});
  ASSERT_TRUE(std::holds_alternative<cli::EarlyExit>(loose));
  EXPECT_EQ(std::get<cli::EarlyExit>(loose).status, 2);
}

TEST(CheckArguments, HelpVersionAndBadLinesEndTheRun) {
  const std::string more = "\nRun with --help for more information.\n";
  struct Case {
    std::vector<std::string> words;
    int status;
    std::string out, err;  // err: the whole text; out: its start
  };
  const std::vector<Case> cases = {
      {{"--version"}, 0, "fwSealcheck 9.9\n", ""},
      {{"--help"}, 0, "Checks firmware upgrade files", ""},
      {{}, 2, "", "fwSealcheck: FILE is required" + more},
      {{"-t", "md5", "f"}, 2, "", ""},
      {{"-s", "12x", "f"}, 2, "", ""},
      {{"--extract", "out", "f", "g"},
       2,
       "",
       "fwSealcheck: --extract takes exactly one FILE" + more},
  };
  for (const Case& c : cases) {
    const auto parsed = parse(c.words);
    ASSERT_TRUE(std::holds_alternative<cli::EarlyExit>(parsed)) << c.words.size();
    const auto& early = std::get<cli::EarlyExit>(parsed);
    EXPECT_EQ(early.status, c.status);
    EXPECT_TRUE(early.out.starts_with(c.out)) << early.out;
    if (c.status == 2) {
      EXPECT_TRUE(early.err.starts_with("fwSealcheck: ") && early.err.ends_with(more)) << early.err;
    }
    if (!c.err.empty()) {
      EXPECT_EQ(early.err, c.err);
    }
  }
}

}  // namespace
}  // namespace checker
