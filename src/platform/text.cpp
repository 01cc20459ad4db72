// SPDX-License-Identifier: Apache-2.0
#include "platform/text.h"

namespace platform {
namespace {

bool isBlank(char c) {
  return c == ' ' || c == '\t';
}

// Expects cp to be at most 0x10FFFF, which readSequence ensures. U+1F600 leaves 0xF600 after the
// subtraction, giving the pair D83D DE00.
void appendCodePoint(std::u16string& out, char32_t cp) {
  if (cp < 0x10000) {
    out += static_cast<char16_t>(cp);
  } else {
    cp -= 0x10000;
    out += static_cast<char16_t>(0xD800 + (cp >> 10));
    out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
  }
}

// One UTF-8 sequence, read from text[at]. A broken sequence ends after its
// maximal valid prefix (at least the lead byte), so that the byte that broke
// it starts anew; cutShort tells one that only ran out of text.
struct Sequence {
  char32_t codePoint = 0;
  std::size_t length = 1;
  bool complete = false;
  bool cutShort = false;
};

// The caller must keep at below text.size(). The length is at least 1 even on failure, so loops
// that add it always advance.
Sequence readSequence(std::string_view text, std::size_t at, bool allowSurrogates) {
  Sequence seq;
  auto lead = static_cast<unsigned char>(text[at]);
  std::size_t needed = 0;
  unsigned char lower = 0x80, upper = 0xBF;
  if (lead < 0x80) {
    seq.codePoint = lead;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    needed = 1;
    seq.codePoint = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    needed = 2;
    seq.codePoint = lead & 0x0Fu;
    if (lead == 0xE0) lower = 0xA0;                      // no overlong forms
    if (lead == 0xED && !allowSurrogates) upper = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    needed = 3;
    seq.codePoint = lead & 0x07u;
    if (lead == 0xF0) lower = 0x90;
    if (lead == 0xF4) upper = 0x8F;  // nothing past U+10FFFF
  } else {
    return seq;  // no lead byte at all
  }
  std::size_t end = at + 1;
  while (end - at - 1 < needed && end < text.size()) {
    auto byte = static_cast<unsigned char>(text[end]);
    if (byte < lower || byte > upper) break;
    seq.codePoint = (seq.codePoint << 6) | (byte & 0x3Fu);
    // The narrowed range applies to the first continuation byte only; later ones may be anything
    // from 80 to BF.
    lower = 0x80;
    upper = 0xBF;
    ++end;
  }
  seq.length = end - at;
  seq.complete = seq.length == needed + 1;
  // E2 82 at the end of the text is cut short; E2 82 41 is broken, with length 2, and 41 is read
  // next.
  seq.cutShort = !seq.complete && end == text.size();
  return seq;
}

}  // namespace

std::vector<std::string> splitCommandLine(std::string_view line) {
  std::vector<std::string> args;
  std::size_t i = 0;

  // The program path: quotes group, nothing is escaped.
  std::string program;
  bool quoted = false;
  for (; i < line.size() && (quoted || !isBlank(line[i])); ++i) {
    if (line[i] == '"') {
      quoted = !quoted;
    } else {
      program += line[i];
    }
  }
  // Pushed even when empty, so the result always has a first element.
  args.push_back(std::move(program));

  for (;;) {
    while (i < line.size() && isBlank(line[i])) ++i;
    if (i >= line.size()) break;
    std::string arg;
    quoted = false;
    while (i < line.size() && (quoted || !isBlank(line[i]))) {
      char c = line[i];
      if (c == '\\') {
        std::size_t run = 0;
        while (i < line.size() && line[i] == '\\') ++run, ++i;
        // Backslashes are special only before a quote. Three of them and a quote give one
        // backslash and a literal quote; two give one backslash and leave the quote to open or
        // close a section.
        if (i < line.size() && line[i] == '"') {
          arg.append(run / 2, '\\');
          if (run % 2 == 1) {
            arg += '"';
            ++i;
          }
        } else {
          arg.append(run, '\\');
        }
      } else if (c == '"') {
        // A doubled quote inside quotes gives one quote and also ends the quoted section, so a
        // blank after it splits.
        if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          arg += '"';
          quoted = false;
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
      } else {
        arg += c;
        ++i;
      }
    }
    args.push_back(std::move(arg));
  }
  return args;
}

std::u16string utf8ToUtf16(std::string_view text, std::string* carry) {
  std::string joined;
  if (carry && !carry->empty()) {
    // joined must outlive the loop, because text becomes a view of it.
    joined = *carry + std::string(text);
    text = joined;
    carry->clear();
  }

  std::u16string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    Sequence seq = readSequence(text, i, false);
    if (seq.complete) {
      appendCodePoint(out, seq.codePoint);
    } else if (seq.cutShort && carry) {
      // At most three bytes, kept for the next call to complete; without a carry they become one
      // U+FFFD.
      carry->assign(text.substr(i));
    } else {
      out += u'\uFFFD';  // the maximal valid prefix of a broken sequence
    }
    i += seq.length;
  }
  return out;
}

std::string utf16ToWtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t cp = text[i];
    // An unpaired surrogate fails this test and takes the three-byte form below: D800 becomes ED
    // A0 80, which wtf8ToUtf16 turns back into D800.
    if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] < 0xE000) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[++i] - 0xDC00u);
    }
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

std::optional<std::u16string> wtf8ToUtf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    Sequence seq = readSequence(text, i, true);
    if (!seq.complete) return std::nullopt;
    appendCodePoint(out, seq.codePoint);
    i += seq.length;
  }
  return out;
}

namespace {

// The length of the well-formed UTF-8 sequence at the text's start; 0 if
// there is none.
std::size_t sequenceLength(std::string_view text) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = at(0);
  const std::size_t length = lead >= 0xc2 && lead <= 0xdf   ? 2
                             : lead >= 0xe0 && lead <= 0xef ? 3
                             : lead >= 0xf0 && lead <= 0xf4 ? 4
                                                            : 0;
  if (length == 0 || text.size() < length) return 0;
  // The second byte's range excludes overlong forms, surrogates and what is
  // past U+10FFFF.
  const unsigned char low = lead == 0xe0 ? 0xa0 : lead == 0xf0 ? 0x90 : 0x80;
  const unsigned char high = lead == 0xed ? 0x9f : lead == 0xf4 ? 0x8f : 0xbf;
  if (at(1) < low || at(1) > high) return 0;
  for (std::size_t k = 2; k < length; ++k) {
    if (at(k) < 0x80 || at(k) > 0xbf) return 0;
  }
  return length;
}

}  // namespace

std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    std::size_t length = byte >= 0x20 && byte < 0x7f ? 1
                         : byte >= 0x80              ? sequenceLength(text.substr(i))
                                                     : 0;
    // U+0080 to U+009F, the C1 controls.
    if (length == 2 && byte == 0xc2 && static_cast<unsigned char>(text[i + 1]) <= 0x9f) length = 0;
    if (length > 0) {
      out.append(text.substr(i, length));
      i += length;
      continue;
    }
    constexpr char kDigits[] = "0123456789abcdef";
    out += "\\x";
    out += kDigits[byte >> 4];
    out += kDigits[byte & 15];
    ++i;
  }
  return out;
}

}  // namespace platform
