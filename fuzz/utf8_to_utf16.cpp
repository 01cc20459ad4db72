// SPDX-License-Identifier: Apache-2.0
// Fed in arbitrary pieces with the carry, the converter gives the same UTF-16
// as when fed everything at once; where nothing was replaced, encoding the
// result again gives back the input. The WTF-8 pair for Windows names agrees
// with it on valid UTF-8, and carries any UTF-16 there and back unchanged.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "platform/text.h"

namespace {

std::string toUtf8(const std::u16string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size()) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte chooses the cut points; the rest is the text.
  const unsigned step = data[0] % 7 + 1;
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);

  std::u16string whole = platform::utf8ToUtf16(text);
  std::u16string pieces;
  std::string carry;
  for (std::size_t at = 0, n = 1; at < text.size(); at += n, n = n % step + 1) {
    pieces += platform::utf8ToUtf16(text.substr(at, n), &carry);
    if (carry.size() > 3) std::abort();
  }
  pieces += platform::utf8ToUtf16(carry);  // what is left over becomes U+FFFD
  if (pieces != whole) std::abort();
  const bool clean = whole.find(u'\uFFFD') == std::u16string::npos;
  if (clean && toUtf8(whole) != text) std::abort();

  std::optional<std::u16string> name = platform::wtf8ToUtf16(text);
  if (clean && name != whole) std::abort();
  std::u16string units;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    units += static_cast<char16_t>(static_cast<std::uint8_t>(text[i]) << 8 |
                                   static_cast<std::uint8_t>(text[i + 1]));
  }
  if (platform::wtf8ToUtf16(platform::utf16ToWtf8(units)) != units) std::abort();
  return 0;
}
