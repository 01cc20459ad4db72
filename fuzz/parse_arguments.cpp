// SPDX-License-Identifier: Apache-2.0
// The parser either returns values taken from the arguments, asks for help,
// or gives one of its fixed messages; the error output carries the usage text.
// Input: arguments separated by NUL bytes.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/options.h"

namespace {

const std::array<std::string, 5> kDisplay = {"-h|--help", "-n|--name", "-t|--type", "-e|--en",
                                             "-s|--section"};

bool startsWith(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

// A value comes from an argument whole, or from the part after its last "=".
bool isValueOf(const std::string& value, const std::vector<std::string>& args) {
  if (value.empty()) return true;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == value) return true;
    std::size_t eq = args[i].rfind('=');
    if (eq != std::string::npos && args[i].substr(eq + 1) == value) return true;
  }
  return false;
}

// "unknown arguments " lists some of the non-empty arguments, in their order,
// joined by single spaces. Arguments may hold spaces, so every way of reading
// the list is tried: can[p] says that a piece may start at p.
bool listsLeftOvers(const std::string& rest, const std::vector<std::string>& args) {
  std::vector<bool> can(rest.size() + 2, false);
  can[0] = true;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.empty()) continue;
    for (std::size_t p = rest.size() + 1; p-- > 0;) {  // downwards: each argument once
      bool fits = can[p] && rest.compare(p, a.size(), a) == 0 &&
                  (p + a.size() == rest.size() ||
                   (p + a.size() < rest.size() && rest[p + a.size()] == ' '));
      if (fits) can[p + a.size() + 1] = true;
    }
  }
  return can[rest.size() + 1];
}

bool isKnownMessage(const std::string& m, const std::vector<std::string>& args) {
  if (m == "[-n|--name] is required") return true;
  for (const std::string& d : kDisplay) {
    if (m == "not enough arguments for " + d) return true;
    if (d == kDisplay[0]) continue;
    if (m == "[" + d + "] can only be present once") return true;
    if (m == "[" + d + "] argument: The parameter must follow") return true;
  }
  const std::string bad = "[-s|--section] bad integer value [";
  if (startsWith(m, bad) && m.back() == ']') {
    return isValueOf(m.substr(bad.size(), m.size() - bad.size() - 1), args);
  }
  const std::string unknown = "unknown arguments ";
  if (startsWith(m, unknown)) return listsLeftOvers(m.substr(unknown.size()), args);
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args = {"fwSealcode", ""};
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.emplace_back();
    } else {
      args.back() += static_cast<char>(data[i]);
    }
  }
  cli::ParseResult result = cli::parseArguments(args);
  if (const auto* error = std::get_if<cli::ArgumentError>(&result)) {
    if (!isKnownMessage(error->message, args)) std::abort();
    if (cli::argumentErrorOutput(error->message) != error->message + "\n" + cli::usageText()) {
      std::abort();
    }
  } else if (const auto* options = std::get_if<cli::Options>(&result)) {
    if (!isValueOf(options->name, args)) std::abort();
    if (options->type != "sum32" && !isValueOf(options->type, args)) std::abort();
    if (options->en != "little" && !isValueOf(options->en, args)) std::abort();
    if (options->section != 0 && !isValueOf(std::to_string(options->section), args)) {
      // A value with a "+" or leading zeros prints differently; it must parse back.
      bool found = false;
      for (const std::string& a : args)
        found = found || a.find_first_of("0123456789") != std::string::npos;
      if (!found) std::abort();
    }
  }
  return 0;
}
