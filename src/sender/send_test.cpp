// SPDX-License-Identifier: Apache-2.0
// The sender against a fake board in memory that keeps the board's side of
// the protocol, misbehaves as each case asks, and notes every byte the host
// sends that it did not ask for. Its clock is its own, so silences are free.
#include "sender/send.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <random>

#include "checksum/checksum.h"
#include "format_model.h"
#include "fwseal_upgrade.h"
#include "layout/layout.h"
#include "sender/board_line.h"
#include "sender/port_line.h"
#include "sender/progress_bar.h"

namespace sender {
namespace {

using Bytes = std::vector<std::uint8_t>;
using checksum::Method;

struct Misbehaviour {
  bool noWait = false;               // never says WAIT
  std::vector<std::string> noise{};  // lines before the banner and after each NEXT
  int askAgain = -1;                 // asks this chunk once more after getting it
  int rejectAfter = -1;              // REJECTED trailer after this chunk
  int silentAfter = -1;              // says nothing more after this chunk
  bool rejectHeader = false;         // REJECTED header
  bool askOutside = false;           // NEXT for bytes past the file
  std::int64_t installedLength = 0;  // added to the length it reports
  std::uint32_t installedCrc = 0;    // xored into the CRC it reports
  std::string installedTail{};       // after INSTALLED's figures
  std::size_t readLimit = 7;         // the most one read gives
  int askSameAfter = -1;             // asks this chunk again after every frame, for ever
  int installedAfter = -2;           // the right INSTALLED after this chunk (-1: after READY)
  std::string refusal{};             // a REJECTED line of these words after chunk 0
  std::string flood{};               // said again and again once READY is out
  std::string ready = "READY 256";   // the line that takes the header
};

class FakeBoard : public SerialLine {
 public:
  FakeBoard(const Upgrade& upgrade, Misbehaviour how) : upgrade_(upgrade), how_(std::move(how)) {
    for (const auto& line : how_.noise) say(line);
    if (!how_.noWait) say(FWSEAL_UP_BANNER "\n" FWSEAL_UP_WAIT);
  }

  platform::Result<std::size_t> read(std::span<std::uint8_t> buffer,
                                     Milliseconds timeout) override {
    if (output_.empty() && flooding_)
      output_.insert(output_.end(), how_.flood.begin(), how_.flood.end());
    if (output_.empty()) {
      now_ += timeout;
      return 0;
    }
    std::size_t n = std::min({buffer.size(), output_.size(), how_.readLimit});
    now_ += std::chrono::microseconds(87) * n;  // the bytes' time at 115200 baud
    for (std::size_t i = 0; i < n; ++i) {
      buffer[i] = static_cast<std::uint8_t>(output_.front());
      output_.pop_front();
    }
    return n;
  }

  platform::Status write(std::span<const std::uint8_t> data) override {
    input_.insert(input_.end(), data.begin(), data.end());
    // One write may carry several units, such as 'U' with the header, or part of one. Steps run
    // until one lacks bytes, and what is left stays in input_ for the next write.
    for (bool more = true; more;) more = step();
    return {};
  }

  Clock::time_point now() override { return now_; }

  Bytes received;       // the file as the chunks filled it in
  int framesSent = 0;   // frames the host sent
  // Also collects the marks for a wrong header or frame, so one comparison with "" covers both
  // kinds of fault.
  std::string unasked;  // what the host sent that was not asked for

 private:
  enum class State { waitingForU, header, frame, idle };

  void say(const std::string& line) {
    output_.insert(output_.end(), line.begin(), line.end());
    output_.push_back('\n');
  }

  void sayInstalled(std::int64_t lengthChange, std::uint32_t crcChange, const std::string& tail) {
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08x", upgrade_.imageCrc ^ crcChange);
    say(FWSEAL_UP_INSTALLED " " +
        std::to_string(std::int64_t(upgrade_.imageLength) + lengthChange) + " " + hex + tail);
  }

  void ask() {
    const std::size_t size = upgrade_.file.size();
    if (offset_ >= size) {
      sayInstalled(how_.installedLength, how_.installedCrc, how_.installedTail);
      state_ = State::idle;
      return;
    }
    length_ = std::min<std::size_t>(kChunk, size - offset_);
    say(FWSEAL_UP_NEXT " " + std::to_string(how_.askOutside ? size : offset_) + " " +
        std::to_string(length_));
    for (const auto& line : how_.noise) say(line);
    state_ = State::frame;
  }

  // Takes one unit of the host's bytes; false when there is not enough.
  bool step() {
    if (input_.empty()) return false;
    switch (state_) {
      case State::waitingForU:
        if (how_.noWait || input_.front() != FWSEAL_UP_REQUEST) return unexpected();
        input_.erase(input_.begin());
        state_ = State::header;
        return true;
      case State::header: {
        if (input_.size() < kHeaderSize) return false;
        const auto wanted = header(upgrade_);
        if (!std::equal(wanted.begin(), wanted.end(), input_.begin())) unasked += "[bad header]";
        input_.erase(input_.begin(), input_.begin() + kHeaderSize);
        received.assign(upgrade_.file.size(), 0);
        if (how_.rejectHeader) {
          say(FWSEAL_UP_REJECTED " " FWSEAL_UP_REASON_HEADER "\n" FWSEAL_UP_WAIT);
          state_ = State::idle;
        } else if (!how_.flood.empty()) {
          say(FWSEAL_UP_READY " " + std::to_string(kChunk));
          flooding_ = true;
          // A flood of NEXT 0 asks for the first chunk: its frames are taken.
          length_ = std::min<std::size_t>(kChunk, upgrade_.file.size());
          state_ = State::frame;
        } else {
          say(how_.ready);
          if (how_.installedAfter == -1) {
            sayInstalled(0, 0, "");
            state_ = State::idle;
          } else {
            ask();
          }
        }
        return true;
      }
      case State::frame: {
        if (how_.askOutside) return unexpected();
        const std::size_t size = 6 + length_ + 4;
        if (input_.size() < size) return false;
        ++framesSent;
        const auto wanted = frame(upgrade_.file, std::uint32_t(offset_), std::uint16_t(length_));
        if (!wanted || !std::equal(wanted->begin(), wanted->end(), input_.begin())) {
          unasked += "[bad frame]";
        }
        std::copy_n(input_.begin() + FWSEAL_UP_FRAME_HEAD, length_,
                    received.begin() + std::ptrdiff_t(offset_));
        input_.erase(input_.begin(), input_.begin() + std::ptrdiff_t(size));
        if (flooding_) return true;
        const int chunk = chunks_++;
        if (chunk == how_.rejectAfter) {
          say(FWSEAL_UP_REJECTED " " FWSEAL_UP_REASON_TRAILER "\n" FWSEAL_UP_WAIT);
          state_ = State::idle;
        } else if (chunk == 0 && !how_.refusal.empty()) {
          say(FWSEAL_UP_REJECTED " " + how_.refusal);
          state_ = State::idle;
        } else if (chunk == how_.installedAfter) {
          sayInstalled(0, 0, "");
          state_ = State::idle;
        } else if (chunk == how_.silentAfter) {
          state_ = State::idle;
        } else {
          const bool again =
              chunk == how_.askAgain || (how_.askSameAfter >= 0 && chunk >= how_.askSameAfter);
          if (!again) offset_ += length_;
          ask();
        }
        return true;
      }
      case State::idle:
        return unexpected();
    }
    return false;
  }

  // Empties the input as it records it, so the same bytes are not noted twice, and returns false
  // to end the loop in write().
  bool unexpected() {
    unasked.append(input_.begin(), input_.end());
    input_.clear();
    return false;
  }

  static constexpr std::size_t kChunk = 256;
  const Upgrade& upgrade_;
  Misbehaviour how_;
  std::deque<char> output_;
  Bytes input_;
  bool flooding_ = false;
  State state_ = State::waitingForU;
  std::size_t offset_ = 0, length_ = 0;
  int chunks_ = 0;
  Clock::time_point now_{};
};

// 1000 image bytes in blocks of 96, crc32 big-endian: 11 blocks, 4 chunks.
Bytes upgradeFileBytes() {
  // The fixed seed gives the same image on every call, so separately built files can be compared.
  std::mt19937 random(7);
  Bytes image(1000);
  for (auto& byte : image) byte = static_cast<std::uint8_t>(random());
  return model::upgradeFile(image, Method::crc32, layout::ByteOrder::big, 96);
}

const checker::Params kParams{Method::crc32, layout::ByteOrder::big, 96};

Upgrade testUpgrade() {
  auto upgrade = upgradeFromBytes(upgradeFileBytes(), kParams);
  EXPECT_TRUE(upgrade) << platform::failureText(upgrade.error());
  return *upgrade;
}

TEST(Sender, UpgradeFromBytesTakesTheImageAndRefusesDamage) {
  Upgrade upgrade = testUpgrade();
  EXPECT_EQ(upgrade.imageLength, 1000u);
  // Ten full blocks hold 960 bytes and the eleventh the last 40; each has a 4-byte checksum, and
  // the image's own ends the file: 1048 bytes.
  EXPECT_EQ(upgrade.file.size(), 1000u + 11 * 4 + 4);
  Bytes damaged = upgradeFileBytes();
  // With 100 bytes per stored block, this is the first data byte of the sixth block, not a
  // checksum.
  damaged[500] ^= 1;
  EXPECT_FALSE(upgradeFromBytes(damaged, kParams));
  EXPECT_FALSE(upgradeFromBytes(upgradeFileBytes(), {Method::sum32, layout::ByteOrder::big, 96}));
  // Shorter than the 4-byte checksum that ends every upgrade file.
  EXPECT_FALSE(upgradeFromBytes(Bytes(3), kParams));
}

TEST(Sender, HeaderAndFrameBytes) {
  Upgrade upgrade = testUpgrade();
  const auto head = header(upgrade);
  EXPECT_EQ(Bytes(head.begin(), head.end()),
            (Bytes{'F', 'W', 'S', 'L', 1, 1, 0, 0, 96, 0, 0, 0, 0x18, 0x04, 0, 0}));
  upgrade.params = {Method::sum32, layout::ByteOrder::little, 0};
  EXPECT_EQ(header(upgrade)[4], 0);
  EXPECT_EQ(header(upgrade)[5], 0);
  EXPECT_EQ(header(upgrade)[8], 0);

  const Bytes file{10, 11, 12, 13, 14};
  const auto framed = frame(file, 3, 2);
  const Bytes start{3, 0, 0, 0, 2, 0, 13, 14};
  ASSERT_TRUE(framed);
  ASSERT_EQ(framed->size(), 12u);
  EXPECT_EQ(Bytes(framed->begin(), framed->begin() + 8), start);
  Bytes crc;
  model::appendField(crc, model::checksum(Method::crc32, start), layout::ByteOrder::little);
  EXPECT_EQ(Bytes(framed->begin() + 8, framed->end()), crc);
  // Bytes past the file are not there to send, however the caller asks.
  EXPECT_TRUE(frame(file, 5, 0));
  EXPECT_FALSE(frame(file, 4, 2));
  EXPECT_FALSE(frame(file, 6, 0));
  EXPECT_FALSE(frame(file, 0xFFFFFFFF, 2));
}

struct Case {
  const char* name;
  Misbehaviour how;
  Outcome outcome;
  std::string says;  // in the message
  int frames;        // frames the host sends
};

TEST(Sender, AgainstAFakeBoard) {
  const Upgrade upgrade = testUpgrade();
  char crc[9];
  std::snprintf(crc, sizeof crc, "%08x", upgrade.imageCrc);
  const std::string installed = std::string("INSTALLED 1000 ") + crc;
  const std::vector<std::string> noise{
      "", "hello\r", "\x01\xff garbage", std::string(300, 'x'), "INSTALLEDX", "READYNEXT 0 5"};
  const std::vector<Case> cases{
      {"installs", {}, Outcome::installed, installed, 5},
      {"one byte per read", {.readLimit = 1}, Outcome::installed, installed, 5},
      {"skips noise", {.noise = noise}, Outcome::installed, installed, 5},
      {"takes a NEXT after a damaged READY",
       {.ready = "READX 256"},
       Outcome::installed,
       installed,
       5},
      {"sends a chunk asked again", {.askAgain = 1}, Outcome::installed, installed, 6},
      {"takes the verifier's time",
       {.installedTail = " ticks 123"},
       Outcome::installed,
       installed + " ticks 123",
       5},
      {"gives the refusal", {.rejectAfter = 4}, Outcome::rejected, "REJECTED trailer", 5},
      {"gives the header's refusal",
       {.rejectHeader = true},
       Outcome::rejected,
       "REJECTED header",
       0},
      {"sees no WAIT", {.noWait = true}, Outcome::failed, "no WAIT from the bootloader in 30 s", 0},
      {"sees no answer", {.silentAfter = 2}, Outcome::failed, "stopped answering (4 s", 3},
      {"wrong length", {.installedLength = -1}, Outcome::failed, "installed other bytes", 5},
      {"wrong CRC", {.installedCrc = 0x100}, Outcome::failed, "installed other bytes", 5},
      {"odd INSTALLED", {.installedTail = " ticks"}, Outcome::failed, "not understood", 5},
      {"a NEXT past the file", {.askOutside = true}, Outcome::failed, "does not have", 0},
      // Whatever the board says, the session ends within its bounds.
      {"the same chunk for ever",
       {.askSameAfter = 1},
       Outcome::failed,
       "chunk 2 at offset 256: sent 10 times without progress",
       11},
      {"a flood of noise",
       {.flood = "\x1b[2J\xff\x00 noise "},
       Outcome::failed,
       "no progress for 4 s",
       0},
      {"WAIT for ever", {.flood = "WAIT\n"}, Outcome::failed, "no progress for 4 s", 0},
      {"NEXT 0 for ever",
       {.flood = "NEXT 0 256\n"},
       Outcome::failed,
       "chunk 1 at offset 0: sent 10",
       10},
      {"INSTALLED before anything was asked for",
       {.installedAfter = -1},
       Outcome::failed,
       "INSTALLED before it had asked for all of the file (0 of 1048 bytes sent)",
       0},
      {"INSTALLED after the first chunk",
       {.installedAfter = 0},
       Outcome::failed,
       "(256 of 1048 bytes sent)",
       1},
      // The board's words reach the user's terminal escaped.
      {"a refusal with control bytes",
       {.refusal = std::string("image\x1b[2J\x07\r\b\0\x9b\\ INSTALLED", 25)},
       Outcome::rejected,
       "REJECTED image\\x1b[2J\\x07\\x0d\\x08\\x00\\x9b\\\\ INSTALLED",
       1},
      {"a refusal of a layout past the board's limits",
       {.refusal = "parameters 512 64"},
       Outcome::rejected,
       "REJECTED parameters 512 64; the image is 1000 bytes, and the board's slot holds 512; the "
       "file is in blocks of 96 bytes, and the board takes blocks of at most 64",
       1},
      {"a refusal of the vector table",
       {.refusal = "image"},
       Outcome::rejected,
       "no vector table",
       1},
      {"a refusal of 300 bytes",
       {.refusal = std::string(300, 'r')},
       Outcome::rejected,
       "REJECTED " + std::string(191, 'r') + "... (cut at 200 bytes)",
       1},
      {"an INSTALLED with control bytes",
       {.installedTail = " \x1b[31m"},
       Outcome::failed,
       "not understood: " + installed + " \\x1b[31m",
       5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBoard board(upgrade, c.how);
    std::uint64_t lastSent = 0;
    SendResult result =
        send(board, upgrade, Timing{}, [&](std::uint64_t sent, std::uint64_t total) {
          EXPECT_EQ(total, upgrade.file.size());
          EXPECT_GE(sent, lastSent);
          lastSent = sent;
        });
    EXPECT_EQ(result.outcome, c.outcome);
    EXPECT_EQ(result.failure.has_value(), c.outcome == Outcome::failed);
    const std::string text = resultText(result);
    EXPECT_NE(text.find(c.says), std::string::npos) << text;
    EXPECT_TRUE(std::all_of(text.begin(), text.end(), [](char ch) {
      return ch >= 0x20 && ch < 0x7f;
    })) << text;
    // At most the bound without progress, and the bytes' time.
    EXPECT_LE(board.now() - Clock::time_point{}, Timing{}.wait + Milliseconds(4500));
    EXPECT_EQ(board.framesSent, c.frames);
    EXPECT_EQ(board.unasked, "");
    if (c.outcome == Outcome::installed) {
      EXPECT_EQ(board.received, upgrade.file);
      EXPECT_EQ(lastSent, upgrade.file.size());
    }
  }
}

}  // namespace
}  // namespace sender

namespace sender {
namespace {

TEST(BoardLines, AreTypedWhateverPiecesTheyComeIn) {
  const std::string stream =
      std::string("fwSeal bootloader\r\nWAIT\nREADY 1024\nNEXT 0 9\nNEXT 1 x\n") +
      "INSTALLED 12 0000abcd ticks 3\nINSTALLED 12 0000ABCD\nBOOT 5 ffffffff\n" + "REJECTED " +
      std::string(300, 'z') + "\nWAITING\n";
  const std::vector<std::pair<BoardWord, bool>> expected{
      {BoardWord::banner, true},     {BoardWord::wait, true},  {BoardWord::ready, true},
      {BoardWord::next, true},       {BoardWord::next, false}, {BoardWord::installed, true},
      {BoardWord::installed, false}, {BoardWord::boot, true},  {BoardWord::rejected, false},
      {BoardWord::other, false}};
  // Whole, in pieces of every size up to 7, and byte by byte.
  for (std::size_t piece : {stream.size(), std::size_t{7}, std::size_t{3}, std::size_t{1}}) {
    SCOPED_TRACE(piece);
    LineSplitter splitter;
    std::vector<BoardLine> lines;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
      const std::string part = stream.substr(at, piece);
      splitter.add(std::span(reinterpret_cast<const std::uint8_t*>(part.data()), part.size()));
      while (auto line = splitter.take()) lines.push_back(*line);
    }
    ASSERT_EQ(lines.size(), expected.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i].word, expected[i].first) << lines[i].text;
      EXPECT_EQ(lines[i].wellFormed, expected[i].second) << lines[i].text;
    }
    EXPECT_EQ(lines[3].offset, 0u);
    EXPECT_EQ(lines[3].length, 9u);
    EXPECT_EQ(lines[5].crc, 0xabcdu);
    EXPECT_EQ(lines[5].ticks, 3u);
    EXPECT_TRUE(lines[8].cut);
    EXPECT_EQ(lines[8].text.size(), std::size_t{FWSEAL_UP_LONGEST_LINE});
  }
}

TEST(BoardLines, AreShownWithTheirControlBytesEscaped) {
  EXPECT_EQ(shown(std::string("a\x1b[2J\r\b\x07\0\x7f\x9b\\b", 13)),
            "a\\x1b[2J\\x0d\\x08\\x07\\x00\\x7f\\x9b\\\\b");
  EXPECT_EQ(shown("\xc3\xa9"), "\\xc3\\xa9");
}

TEST(ProgressBar, FitsTheTerminalWhateverItsWidth) {
  for (unsigned columns = 1; columns <= 200; ++columns) {
    for (std::uint64_t total : {std::uint64_t{0}, std::uint64_t{4116}, std::uint64_t{0xffffffff}}) {
      for (double rate : {0.0, 1.0, 11520.0, 1e12}) {
        const std::string text = ProgressBar::line(columns, 500, total / 2, total, rate);
        ASSERT_EQ(text[0], '\r');
        EXPECT_LE(text.size() - 1, columns > 1 ? columns - 1 : 0) << columns << ": " << text;
        if (columns >= 40) {
          EXPECT_NE(text.find('['), std::string::npos) << text;
        }
        if (columns >= 80) {
          EXPECT_NE(text.find("bytes"), std::string::npos) << text;
        }
      }
    }
  }
}

}  // namespace
}  // namespace sender
