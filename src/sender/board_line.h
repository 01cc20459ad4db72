// SPDX-License-Identifier: Apache-2.0
// The board's lines as messages: each line the sender reads becomes one
// typed value, so that the session branches on what the board said, and
// whatever came from the board is escaped before anyone sees it.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace sender {

enum class BoardWord { banner, wait, ready, next, installed, rejected, boot, other };

struct BoardLine {
  BoardWord word = BoardWord::other;
  // The figures after the word, where its form is the protocol's: READY's
  // chunk (in length); NEXT's offset and length; INSTALLED's and BOOT's
  // image length and CRC-32, and INSTALLED's ticks.
  bool wellFormed = false;
  std::uint64_t offset = 0, length = 0;
  std::uint32_t crc = 0;
  std::optional<std::uint64_t> ticks;
  // REJECTED's reason (its words after REJECTED), and for parameters the
  // board's limits where it states them: the largest image and block.
  std::string reason;
  std::optional<std::uint64_t> largestImage, largestBlock;
  std::string text;  // as it came, without its line end
  bool cut = false;  // longer than the protocol's longest line: text is its start
};

BoardLine parseBoardLine(std::string text, bool cut = false);

// The text as a terminal may show it: each byte outside printable ASCII as
// \xNN, a backslash as \\, so that no board can move the cursor, clear the
// screen or print a line of the sender's own.
std::string shown(std::string_view text);
// A board's line for a message: shown, and marked when it was cut.
std::string shown(const BoardLine& line);

// The board's lines, whatever pieces the line gives them in, each at most
// the protocol's longest: a longer line is cut there and the rest dropped,
// so that a line without an end cannot fill the memory.
class LineSplitter {
 public:
  // Takes bytes that arrived; the lines they end wait for take().
  void add(std::span<const std::uint8_t> bytes);
  // The next whole line, if one has arrived.
  std::optional<BoardLine> take();

 private:
  std::deque<std::pair<std::string, bool>> lines_;  // each with whether it was cut
  std::string current_;                             // the line under way, at most the longest
  bool cutting_ = false;
};

}  // namespace sender
