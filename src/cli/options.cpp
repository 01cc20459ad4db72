// SPDX-License-Identifier: Apache-2.0
#include "cli/options.h"

#include <array>
#include <optional>
#include <string_view>

namespace cli {
namespace {

constexpr std::string_view kProgram = "fwSealcode";
constexpr std::string_view kDescription = "这是一个用于固件校验码工具, 制作升级文件";
constexpr std::size_t kWidth = 80;

enum class Kind { flag, text, integer };

struct OptionDeclaration {
  char letter;
  std::string_view longName;
  Kind kind;
  bool required;
  // Used for the usage text only. The value of an absent option comes from the initialisers of
  // Options, so change both together.
  std::optional<std::string_view> defaultValue;
  std::string_view help;
};

// Declaration order: help first, then the tool's own options.
constexpr std::array<OptionDeclaration, 5> kOptions{{
    {'h', "help", Kind::flag, false, std::nullopt, "Print help information"},
    {'n', "name", Kind::text, true, std::nullopt, "bin文件名, 譬如 test.bin"},
    {'t', "type", Kind::text, false, "sum32", "校验方式: sum32,crc32"},
    {'e', "en", Kind::text, false, "little", "校验码大小端: little,big"},
    {'s', "section", Kind::integer, false, "0", "分块大小: 0,1024,2048"},
}};

std::string displayName(const OptionDeclaration& option) {
  std::string text = "-";
  text += option.letter;
  text += "|--";
  text += option.longName;
  return text;
}

// How one argument relates to one option.
enum class Match { none, separate, joined, repeatedInGroup };

struct WordMatch {
  Match kind = Match::none;
  std::string_view value;  // for Match::joined
};

// Compares without regard to neighbouring words. Forms are exact and case-sensitive: neither --nam
// nor -N matches the option name.
WordMatch matchWord(std::string_view arg, const OptionDeclaration& option) {
  std::string_view shortForm(&option.letter, 1);
  auto isForm = [&](std::string_view word) {
    if (word.size() == 2 && word[0] == '-') return word.substr(1) == shortForm;
    return word.size() > 2 && word.substr(0, 2) == "--" && word.substr(2) == option.longName;
  };
  // The split is at the last equals sign, so --name=a=b.bin is tested as the form "--name=a" and
  // matches nothing. A word with an equals sign never reaches the group test below.
  if (std::size_t eq = arg.rfind('='); eq != std::string_view::npos) {
    if (isForm(arg.substr(0, eq))) return {Match::joined, arg.substr(eq + 1)};
    return {};
  }
  if (isForm(arg)) return {Match::separate, {}};
  // A word of one hyphen and several letters, such as -nn.
  bool group = arg.size() > 2 && arg[0] == '-' && arg[1] != '-';
  // For -see and the letter e, the first hit is at 2 and the last at 3, so it is repeated. An
  // absent letter gives npos twice, which counts as no match.
  if (group && option.kind != Kind::flag &&
      arg.find(option.letter, 1) != arg.rfind(option.letter)) {
    return {Match::repeatedInGroup, {}};
  }
  return {};
}

// An optional sign and one or more decimal digits, within 32 signed bits.
std::optional<std::int32_t> parseInteger(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::int64_t magnitude = 0;
  // 2^31 is let through here because -2147483648 is valid; the check after the loop refuses it
  // without a minus sign. Testing after every digit also keeps magnitude far from 64-bit overflow,
  // however long the text.
  constexpr std::int64_t kLimit = std::int64_t{1} << 31;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    magnitude = magnitude * 10 + (c - '0');
    if (magnitude > kLimit) return std::nullopt;
  }
  if (!negative && magnitude == kLimit) return std::nullopt;
  return static_cast<std::int32_t>(negative ? -magnitude : magnitude);
}

// Takes text options only; parseArguments handles flags and integers itself. A new text option
// needs its own case here, or its value is dropped.
void store(Options& options, const OptionDeclaration& option, std::string value) {
  switch (option.letter) {
    case 'n':
      options.name = std::move(value);
      break;
    case 't':
      options.type = std::move(value);
      break;
    case 'e':
      options.en = std::move(value);
      break;
    default:
      break;
  }
}

// Appends piece to text, breaking the line with indent spaces where it would
// reach the width; a piece that does not fit may be split at its spaces.
void appendFilled(std::string& text, std::string_view piece, std::size_t indent,
                  bool splitAllowed) {
  std::size_t lineStart = text.rfind('\n');
  std::size_t lineLength =
      lineStart == std::string::npos ? text.size() : text.size() - lineStart - 1;
  // The leading space counts too, so a line filled here stays at 79 bytes or less.
  if (lineLength + 1 + piece.size() < kWidth) {
    text += ' ';
    text += piece;
    return;
  }
  if (splitAllowed && kWidth - lineLength > kWidth / 10) {
    for (std::size_t start = 0;;) {
      std::size_t space = piece.find(' ', start);
      // For the last word space is npos, and substr cuts the oversized count to the end. Passing
      // false keeps the recursion one level deep.
      appendFilled(text, piece.substr(start, space - start), indent, false);
      if (space == std::string_view::npos) break;
      start = space + 1;
    }
    return;
  }
  text += '\n';
  text.append(indent, ' ');
  text += ' ';
  text += piece;
}

std::string usageForm(const OptionDeclaration& option) {
  std::string form = displayName(option);
  if (option.kind == Kind::text) form += " \"<value>\"";
  if (option.kind == Kind::integer) form += " <integer>";
  return option.required ? form : "[" + form + "]";
}

}  // namespace

// Help is first in the table, so a help word wins over errors elsewhere on the line, even where it
// stands as the value of -n.
ParseResult parseArguments(const std::vector<std::string>& args) {
  std::vector<bool> taken(args.size(), false);
  if (!taken.empty()) taken[0] = true;  // the program's path
  Options options;

  for (const OptionDeclaration& option : kOptions) {
    bool seen = false;
    for (std::size_t i = 1; i < args.size(); ++i) {
      if (taken[i]) continue;
      WordMatch match = matchWord(args[i], option);
      if (match.kind == Match::none) continue;
      if (match.kind == Match::repeatedInGroup) {
        return ArgumentError{"[" + displayName(option) + "] argument: The parameter must follow"};
      }
      std::string notEnough = "not enough arguments for " + displayName(option);
      // Stands before the flag test, so "--help=" is an error while "-h=x" still gives help.
      if (match.kind == Match::joined && match.value.empty()) return ArgumentError{notEnough};
      if (option.kind == Kind::flag) return HelpRequested{};
      // Checked before the value is read: "-s 1 -s abc" complains of the repetition, "-s abc -s 1"
      // of the bad integer.
      if (seen) return ArgumentError{"[" + displayName(option) + "] can only be present once"};
      seen = true;
      taken[i] = true;

      std::string value;
      if (match.kind == Match::joined) {
        value = match.value;
      } else if (i + 1 >= args.size()) {
        return ArgumentError{notEnough};
      } else if (!taken[i + 1]) {
        // An argument that an earlier option took leaves the value empty.
        value = args[i + 1];
        // The next word is taken even if it looks like an option: "-n -t" names the file "-t", and
        // the later search for type skips it.
        taken[i + 1] = true;
      }

      if (option.kind == Kind::integer) {
        std::optional<std::int32_t> number = parseSection(value);
        if (!number) return ArgumentError{badSectionMessage(value)};
        options.section = *number;
      } else {
        store(options, option, std::move(value));
      }
    }
    // Runs before later options are looked at, so "-s abc" alone reports the missing name, not the
    // bad integer.
    if (option.required && !seen) return ArgumentError{"[" + displayName(option) + "] is required"};
  }

  std::string leftOver;
  for (std::size_t i = 1; i < args.size(); ++i) {
    // Empty words are passed over silently and add no extra space to the message.
    if (taken[i] || args[i].empty()) continue;
    leftOver += leftOver.empty() ? "" : " ";
    leftOver += args[i];
  }
  if (!leftOver.empty()) return ArgumentError{"unknown arguments " + leftOver};
  return options;
}

std::optional<std::int32_t> parseSection(std::string_view value) {
  return parseInteger(value);
}

std::optional<std::uint64_t> blockSizeOfSection(std::string_view value) {
  const std::optional<std::int32_t> size = parseSection(value);
  if (!size) return std::nullopt;
  return blockSizeOfSection(*size);
}

std::uint64_t blockSizeOfSection(std::int32_t section) {
  return section > 0 ? static_cast<std::uint64_t>(section) : 0;
}

layout::Layout layoutOf(const Options& options) {
  return {checksum::methodFromWord(options.type), layout::byteOrderFromWord(options.en),
          blockSizeOfSection(options.section)};
}

std::string badSectionMessage(std::string_view value) {
  // The fixed index relies on table order; the assertion below stops the build if another option
  // moves into this place.
  constexpr const OptionDeclaration& section = kOptions[4];
  static_assert(section.letter == 's');
  return "[" + displayName(section) + "] bad integer value [" + std::string(value) + "]";
}

std::string usageText() {
  std::string prefix = "usage: ";
  // 7 + 10 = 17 bytes; appendFilled adds one space, so continuation lines start after 18.
  const std::size_t indent = prefix.size() + kProgram.size();
  std::string text = "usage:";
  appendFilled(text, kProgram, indent, true);
  for (const OptionDeclaration& option : kOptions)
    appendFilled(text, usageForm(option), indent, true);

  text += "\n\n";
  text.append(indent, ' ');
  appendFilled(text, kDescription, indent, true);
  text += "\n\nArguments:\n\n";

  std::size_t longest = 0;
  for (const OptionDeclaration& option : kOptions)
    longest = std::max(longest, option.longName.size());
  // The two prefixes take 8 bytes and one more separates the longest name: 7 + 9 = 16, and
  // appendFilled's space puts the help text after 17.
  const std::size_t column = longest + 9;
  for (const OptionDeclaration& option : kOptions) {
    std::string line = "  -";
    line += option.letter;
    line += "  --";
    line += option.longName;
    line.append(column > line.size() ? column - line.size() : 0, ' ');
    std::string message(option.help);
    if (!option.required && option.defaultValue) {
      message += ". Default: ";
      message += *option.defaultValue;
    }
    appendFilled(line, message, column, true);
    text += line;
    text += '\n';
  }
  text += '\n';
  return text;
}

std::string helpOutput() {
  return usageText() + "\n";
}

std::string argumentErrorOutput(const std::string& message) {
  return message + "\n" + usageText();
}

}  // namespace cli
