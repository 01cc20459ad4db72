// SPDX-License-Identifier: Apache-2.0
// The command lines of fwSealcheck and fwSealsend, which CLI11 reads: help
// and version end the run at once with status 0, a bad line with status 2.
#pragma once

#include <CLI/CLI.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "checksum/checksum.h"
#include "cli/options.h"
#include "layout/layout.h"
#include "platform/platform.h"
#include "platform/text.h"

namespace cli {

// A command line that ends the run before any work: what goes to standard
// output or standard error, and the exit status.
struct EarlyExit {
  int status = 0;
  std::string out, err;
  bool operator==(const EarlyExit&) const = default;
};

// What a program's parser gives: its arguments, or the end of the run.
template <typename Arguments>
using Parsed = std::variant<Arguments, EarlyExit>;

// The message holds the words of the command line, escaped for a terminal.
inline EarlyExit usageError(const CLI::App& app, const std::string& message) {
  return {2, "",
          app.get_name() + ": " + platform::printable(message) +
              "\nRun with --help for more information.\n"};
}

// The words, the program's name first; nothing when the run goes on.
inline std::optional<EarlyExit> parse(CLI::App& app, const std::vector<std::string>& words) {
  std::vector<const char*> pointers;
  for (const std::string& word : words) pointers.push_back(word.c_str());
  try {
    app.parse(static_cast<int>(pointers.size()), pointers.data());
  } catch (const CLI::CallForHelp&) {
    return EarlyExit{0, app.help(), ""};
  } catch (const CLI::CallForVersion& version) {
    return EarlyExit{0, std::string(version.what()) + "\n", ""};
  } catch (const CLI::ParseError& error) {
    return usageError(app, error.what());
  }
  return std::nullopt;
}

[[noreturn]] inline void exitWith(const EarlyExit& early) {
  if (!early.out.empty()) platform::writeStdout(early.out);
  if (!early.err.empty()) platform::writeStderr(early.err);
  platform::exitProcess(early.status);
}

// The layout options of the readers, fwSealcheck and fwSealsend, declared
// the same way in both: -t and -e take a method's and an order's word, -s a
// block size read as fwSealcode reads it.
struct LayoutWords {
  std::string type, en, section;
  CLI::Option *typeOption = nullptr, *enOption = nullptr, *sectionOption = nullptr;
};

inline void addLayoutOptions(CLI::App& app, LayoutWords& words) {
  words.typeOption = app.add_option("-t,--type", words.type, "Checksum method")
                         ->check(CLI::IsMember(checksum::methodWords()));
  words.enOption = app.add_option("-e,--en", words.en, "Byte order of the checksums")
                       ->check(CLI::IsMember({"little", "big"}));
  words.sectionOption =
      app.add_option("-s,--section", words.section, "Block size; 0 or less for whole mode")
          ->type_name("BLOCKSIZE");
}

// What the given words say of the layout; nothing said, nothing known.
struct GivenLayout {
  std::optional<checksum::Method> method;
  std::optional<layout::ByteOrder> order;
  std::optional<std::uint64_t> blockSize;  // 0: whole mode
};

// The layout, or a usage error for a block size that fwSealcode refuses.
inline std::variant<GivenLayout, EarlyExit> givenLayout(const CLI::App& app,
                                                        const LayoutWords& words) {
  GivenLayout given;
  if (*words.typeOption) given.method = checksum::methodFromWord(words.type);
  if (*words.enOption) given.order = layout::byteOrderFromWord(words.en);
  if (*words.sectionOption) {
    given.blockSize = blockSizeOfSection(words.section);
    if (!given.blockSize) return usageError(app, badSectionMessage(words.section));
  }
  return given;
}

// The arguments, or the run ends here as the parser says.
template <typename Arguments>
Arguments argumentsOrExit(Parsed<Arguments> parsed) {
  if (const auto* early = std::get_if<EarlyExit>(&parsed)) exitWith(*early);
  return std::get<Arguments>(std::move(parsed));
}

}  // namespace cli
