// SPDX-License-Identifier: Apache-2.0
#include "sender/board_line.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "fwseal_upgrade.h"

namespace sender {
namespace {

// A decimal number of digits alone, as the board writes it.
std::optional<std::uint64_t> decimal(std::string_view word) {
  if (word.empty() || word.size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : word) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + std::uint64_t(c - '0');
  }
  return value;
}

// Eight lowercase hex digits, as the board writes a CRC.
std::optional<std::uint32_t> hex8(std::string_view word) {
  if (word.size() != 8) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : word) {
    int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (digit < 0) return std::nullopt;
    value = value << 4 | std::uint32_t(digit);
  }
  return value;
}

std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at <= line.size()) {
    std::size_t end = std::min(line.find(' ', at), line.size());
    out.push_back(line.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

BoardWord wordOf(std::string_view line, std::string_view first) {
  if (line == FWSEAL_UP_BANNER) return BoardWord::banner;
  if (line == FWSEAL_UP_WAIT) return BoardWord::wait;
  if (first == FWSEAL_UP_READY) return BoardWord::ready;
  if (first == FWSEAL_UP_NEXT) return BoardWord::next;
  if (first == FWSEAL_UP_INSTALLED) return BoardWord::installed;
  if (first == FWSEAL_UP_REJECTED) return BoardWord::rejected;
  if (first == FWSEAL_UP_BOOT) return BoardWord::boot;
  return BoardWord::other;
}

}  // namespace

BoardLine parseBoardLine(std::string text, bool cut) {
  BoardLine line;
  line.cut = cut;
  const std::vector<std::string_view> w = words(text);
  line.word = wordOf(text, w[0]);
  switch (line.word) {
    case BoardWord::ready:
      if (auto chunk = w.size() == 2 ? decimal(w[1]) : std::nullopt) {
        line.length = *chunk;
        line.wellFormed = true;
      }
      break;
    case BoardWord::next: {
      auto offset = w.size() == 3 ? decimal(w[1]) : std::nullopt;
      auto length = w.size() == 3 ? decimal(w[2]) : std::nullopt;
      if (offset && length) {
        line.offset = *offset;
        line.length = *length;
        line.wellFormed = true;
      }
      break;
    }
    case BoardWord::installed:
    case BoardWord::boot: {
      const bool ticks = line.word == BoardWord::installed && w.size() == 5 &&
                         w[3] == FWSEAL_UP_TICKS && decimal(w[4]);
      auto length = w.size() == 3 || ticks ? decimal(w[1]) : std::nullopt;
      auto crc = w.size() == 3 || ticks ? hex8(w[2]) : std::nullopt;
      if (length && crc) {
        line.length = *length;
        line.crc = *crc;
        if (ticks) line.ticks = decimal(w[4]);
        line.wellFormed = true;
      }
      break;
    }
    case BoardWord::rejected:
      line.reason = text.substr(std::min(text.size(), std::strlen(FWSEAL_UP_REJECTED " ")));
      if (w.size() == 4 && w[1] == FWSEAL_UP_REASON_PARAMETERS && decimal(w[2]) && decimal(w[3])) {
        line.largestImage = decimal(w[2]);
        line.largestBlock = decimal(w[3]);
        line.reason = FWSEAL_UP_REASON_PARAMETERS;
      }
      line.wellFormed = true;
      break;
    default:
      line.wellFormed = line.word != BoardWord::other;
      break;
  }
  // What a cut line's figures were is not known.
  if (cut) line.wellFormed = false;
  line.text = std::move(text);
  return line;
}

std::string shown(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte == '\\') {
      out += "\\\\";
    } else if (byte >= 0x20 && byte < 0x7f) {
      out += c;
    } else {
      constexpr char kDigits[] = "0123456789abcdef";
      out += "\\x";
      out += kDigits[byte >> 4];
      out += kDigits[byte & 15];
    }
  }
  return out;
}

std::string shown(const BoardLine& line) {
  std::string out = shown(line.text);
  if (line.cut) {
    out += "... (cut at " + std::to_string(FWSEAL_UP_LONGEST_LINE) + " bytes)";
  }
  return out;
}

void LineSplitter::add(std::span<const std::uint8_t> bytes) {
  for (std::uint8_t byte : bytes) {
    if (byte == '\n') {
      // "\r\n" is one line end.
      if (!cutting_ && !current_.empty() && current_.back() == '\r') current_.pop_back();
      lines_.emplace_back(std::move(current_), cutting_);
      current_.clear();
      cutting_ = false;
    } else if (current_.size() < FWSEAL_UP_LONGEST_LINE) {
      current_ += static_cast<char>(byte);
    } else {
      cutting_ = true;
    }
  }
}

std::optional<BoardLine> LineSplitter::take() {
  if (lines_.empty()) return std::nullopt;
  auto [text, cut] = std::move(lines_.front());
  lines_.pop_front();
  return parseBoardLine(std::move(text), cut);
}

}  // namespace sender
