// SPDX-License-Identifier: Apache-2.0
// The command line: the option set, its parser and the usage text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "layout/layout.h"

namespace cli {

struct Options {
  std::string name;
  std::string type = "sum32";
  std::string en = "little";
  std::int32_t section = 0;
};

struct HelpRequested {};

struct ArgumentError {
  std::string message;
};

using ParseResult = std::variant<Options, HelpRequested, ArgumentError>;

// args[0] is the program's path and is not examined.
ParseResult parseArguments(const std::vector<std::string>& args);

// The value of -s|--section, read as fwSealcode reads it: an optional sign and
// decimal digits within 32 signed bits. The error is fwSealcode's message.
std::optional<std::int32_t> parseSection(std::string_view value);
// "[-s|--section] bad integer value [VALUE]"
std::string badSectionMessage(std::string_view value);
// The block size that -s VALUE gives a file made with it: 0, whole mode, for
// 0 or less; none for a value that fwSealcode refuses.
std::optional<std::uint64_t> blockSizeOfSection(std::string_view value);
std::uint64_t blockSizeOfSection(std::int32_t section);
// The layout that the options give, read once, as fwSealcode reads its
// words: an unknown method stays unknown, and every order but "big" is little.
layout::Layout layoutOf(const Options& options);

// The usage text: usage line, description, one line per option.
std::string usageText();
// The help output: the usage text and one more newline.
std::string helpOutput();
// An argument error: the message line, then the usage text.
std::string argumentErrorOutput(const std::string& message);

}  // namespace cli
