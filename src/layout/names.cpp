// SPDX-License-Identifier: Apache-2.0
#include "layout/names.h"

namespace layout {
namespace {

bool isSeparator(char c) {
  return c == '/' || c == '\\';
}

// Length of the element starting at pos, up to the next separator or the end.
std::size_t elementLength(std::string_view s, std::size_t pos) {
  std::size_t end = pos;
  while (end < s.size() && !isSeparator(s[end])) ++end;
  return end - pos;
}

// Length of "host<sep>share" at pos, or 0 when either part is missing.
std::size_t hostShareLength(std::string_view s, std::size_t pos) {
  std::size_t host = elementLength(s, pos);
  // A host that runs to the end has no separator after it, hence no share: for //host, pos 2 plus
  // host 4 reaches the size of 6.
  if (host == 0 || pos + host >= s.size()) return 0;
  std::size_t share = elementLength(s, pos + host + 1);
  if (share == 0) return 0;
  return host + 1 + share;
}

// Only a is folded, and only its ASCII letters, so b must be given in upper case.
bool equalsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'a' && a[i] <= 'z' ? static_cast<char>(a[i] - 32) : a[i];
    if (x != b[i]) return false;
  }
  return true;
}

// Counts the lead byte and the continuation bytes (10xxxxxx) after it, so that 中: passes as a
// drive: 3 bytes, then the colon. The count starts at 1, so s must not be empty.
std::size_t utf8SequenceLength(std::string_view s) {
  std::size_t n = 1;
  while (n < s.size() && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) ++n;
  return n;
}

std::size_t volumePrefixLength(std::string_view s) {
  if (s.empty()) return 0;
  std::size_t first = utf8SequenceLength(s);
  if (first < s.size() && s[first] == ':') return first + 1;  // drive, such as C:
  if (s.size() < 2 || !isSeparator(s[0])) return 0;

  // Device prefixes \\.\ \\?\ \??\ and the element after them.
  bool device =
      s.size() >= 4 && isSeparator(s[3]) &&
      ((isSeparator(s[1]) && (s[2] == '.' || s[2] == '?')) || (s[1] == '?' && s[2] == '?'));
  if (device) {
    std::size_t element = elementLength(s, 4);
    // \\?\UNC\host\share gives 4 + 3 + 1 + 10 = 18. Without both host and share, only the element
    // after the device prefix is dropped.
    if (equalsNoCase(s.substr(4, element), "UNC") && 4 + element < s.size()) {
      std::size_t hostShare = hostShareLength(s, 4 + element + 1);
      if (hostShare > 0) return 4 + element + 1 + hostShare;
    }
    return 4 + element;
  }
  if (!isSeparator(s[1])) return 0;
  std::size_t hostShare = hostShareLength(s, 2);  // UNC: \\host\share
  return hostShare > 0 ? 2 + hostShare : 0;
}

}  // namespace

std::string baseName(std::string_view name) {
  if (name.empty()) return ".";
  while (!name.empty() && isSeparator(name.back())) name.remove_suffix(1);
  // The prefix goes before the search, since C:app.bin has no separator to cut at.
  name.remove_prefix(volumePrefixLength(name));
  std::size_t last = name.find_last_of("/\\");
  if (last != std::string_view::npos) name.remove_prefix(last + 1);
  if (name.empty()) return "\\";
  return std::string(name);
}

std::string provisionalName(std::string_view imageName, std::string_view methodWord) {
  std::string name = baseName(imageName);
  name += '.';
  name += methodWord;
  return name;
}

std::string finalName(std::string_view provisionalName, std::string_view tag) {
  std::string name(provisionalName);
  name += '[';
  name += tag;
  name += ']';
  return name;
}

std::optional<std::string_view> windowsNameProblem(std::string_view name) {
  // Only the last element is created; the folders before it exist already.
  // A drive-relative name (C:out.bin) keeps its colon, and is refused.
  if (std::size_t last = name.find_last_of("/\\"); last != std::string_view::npos) {
    name.remove_prefix(last + 1);
  }
  if (name == "." || name == "..") return std::nullopt;
  // A name that ended in a separator is empty by now, and back() needs a character.
  if (!name.empty() && (name.back() == '.' || name.back() == ' ')) {
    return "Windows drops a dot or a space at the end of a name";
  }
  if (name.find(':') != std::string_view::npos) {
    return "Windows reads a colon in a name as a stream of another file";
  }
  return std::nullopt;
}

std::optional<NameClues> nameClues(std::string_view name) {
  const std::string base = baseName(name);
  std::string_view rest = base;
  NameClues clues;
  if (rest.ends_with(']')) {
    const std::size_t open = rest.rfind('[');
    if (open == std::string_view::npos) return std::nullopt;
    std::string_view tag = rest.substr(open + 1, rest.size() - open - 2);
    if (tag.size() != 8 || tag.find_first_not_of("0123456789abcdef") != std::string_view::npos) {
      return std::nullopt;
    }
    clues.tag = std::string(tag);
    rest = rest.substr(0, open);
  }
  for (const checksum::MethodEntry& entry : checksum::methods()) {
    std::string suffix = ".";
    suffix += entry.word;
    if (rest.ends_with(suffix)) clues.method = entry.method;
  }
  if (clues.tag && clues.method == checksum::Method::unknown) return std::nullopt;
  return clues;
}

}  // namespace layout
