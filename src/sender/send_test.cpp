// The sender against a fake board in memory that keeps the board's side of
// the protocol, misbehaves as each case asks, and notes every byte the host
// sends that it did not ask for. Its clock is its own, so silences are free.
#include "sender/send.h"

#include <gtest/gtest.h>

#include <deque>
#include <random>

#include "checksum/checksum.h"
#include "format_model.h"
#include "layout/layout.h"

namespace sender {
namespace {

using Bytes = std::vector<std::uint8_t>;
using checksum::Method;

// The defaults describe a board that behaves, so a case names just the fields it changes. Chunk
// numbers count the frames received from 0, repeats included, and -1 matches none of them.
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
  // Less than a whole "NEXT 0 256" line, so the sender has to join its lines from several reads
  // even in the plain case.
  std::size_t readLimit = 7;         // the most one read gives
};

// There is no thread behind it: write() queues the host's bytes and runs the state machine at
// once, the replies pile up in output_, and read() drains them. It keeps a reference to the
// upgrade, which must outlive the board.
class FakeBoard : public SerialLine {
 public:
  FakeBoard(const Upgrade& upgrade, Misbehaviour how) : upgrade_(upgrade), how_(std::move(how)) {
    for (const auto& line : how_.noise) say(line);
    if (!how_.noWait) say("fwSeal bootloader\nWAIT");
  }

  platform::Result<std::size_t> read(std::span<std::uint8_t> buffer,
                                     Milliseconds timeout) override {
    // Output grows only in the constructor and in write(), so nothing can arrive during a read.
    // The whole timeout is therefore spent at once by moving the clock, and a 30 s wait ends
    // immediately.
    if (output_.empty()) {
      now_ += timeout;
      return 0;
    }
    std::size_t n = std::min({buffer.size(), output_.size(), how_.readLimit});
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

  // Asks for the chunk at offset_, or reports the installation once offset_ has reached the end.
  // For the 1048-byte test file the requests are four of 256 bytes and a last one of 24 at offset
  // 1024.
  void ask() {
    const std::size_t size = upgrade_.file.size();
    if (offset_ >= size) {
      std::uint32_t crc = upgrade_.imageCrc ^ how_.installedCrc;
      char hex[9];
      std::snprintf(hex, sizeof hex, "%08x", crc);
      // The sum is signed so that a negative installedLength works: 1000 with -1 is reported as
      // 999.
      say("INSTALLED " + std::to_string(std::int64_t(upgrade_.imageLength) + how_.installedLength) +
          " " + hex + how_.installedTail);
      state_ = State::idle;
      return;
    }
    length_ = std::min<std::size_t>(kChunk, size - offset_);
    say("NEXT " + std::to_string(how_.askOutside ? size : offset_) + " " + std::to_string(length_));
    for (const auto& line : how_.noise) say(line);
    state_ = State::frame;
  }

  // Takes one unit of the host's bytes; false when there is not enough.
  bool step() {
    if (input_.empty()) return false;
    switch (state_) {
      case State::waitingForU:
        // Without a WAIT even a 'U' counts as unasked, which catches a sender that starts too
        // early.
        if (how_.noWait || input_.front() != 'U') return unexpected();
        input_.erase(input_.begin());
        state_ = State::header;
        return true;
      case State::header: {
        if (input_.size() < kHeaderSize) return false;
        // Built with the sender's own header(), so this checks that send() passes those bytes on;
        // HeaderAndFrameBytes checks the bytes themselves.
        const auto wanted = header(upgrade_);
        if (!std::equal(wanted.begin(), wanted.end(), input_.begin())) unasked += "[bad header]";
        input_.erase(input_.begin(), input_.begin() + kHeaderSize);
        // Given its full size up front, because each frame is copied to its own offset.
        received.assign(upgrade_.file.size(), 0);
        if (how_.rejectHeader) {
          // The WAIT after the refusal invites a new start; in the idle state a second 'U' would
          // land in unasked.
          say("REJECTED header\nWAIT");
          state_ = State::idle;
        } else {
          say("READY " + std::to_string(kChunk));
          ask();
        }
        return true;
      }
      case State::frame: {
        if (how_.askOutside) return unexpected();
        // Offset (4) and length (2) before the data, CRC (4) after it: 266 bytes for a full chunk,
        // 34 for the last one of the test file.
        const std::size_t size = 6 + length_ + 4;
        if (input_.size() < size) return false;
        ++framesSent;
        const Bytes wanted = frame(upgrade_.file, std::uint32_t(offset_), std::uint16_t(length_));
        if (!std::equal(wanted.begin(), wanted.end(), input_.begin())) unasked += "[bad frame]";
        std::copy_n(input_.begin() + 6, length_, received.begin() + std::ptrdiff_t(offset_));
        input_.erase(input_.begin(), input_.begin() + std::ptrdiff_t(size));
        const int chunk = chunks_++;
        if (chunk == how_.rejectAfter) {
          say("REJECTED trailer\nWAIT");
          state_ = State::idle;
        } else if (chunk == how_.silentAfter) {
          state_ = State::idle;
        } else {
          // Leaving offset_ alone makes ask() request the same chunk again. The repeat arrives
          // under the next number, so with askAgain = 1 frame 2 brings the same bytes and the
          // board moves on: 6 frames for 5 chunks.
          if (chunk != how_.askAgain) offset_ += length_;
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
  EXPECT_TRUE(upgrade) << upgrade.error();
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
  // The length 1048 is 0x0418, hence 0x18, 0x04 in little-endian order.
  EXPECT_EQ(Bytes(head.begin(), head.end()),
            (Bytes{'F', 'W', 'S', 'L', 1, 1, 0, 0, 96, 0, 0, 0, 0x18, 0x04, 0, 0}));
  upgrade.params = {Method::sum32, layout::ByteOrder::little, 0};
  EXPECT_EQ(header(upgrade)[4], 0);
  EXPECT_EQ(header(upgrade)[5], 0);
  EXPECT_EQ(header(upgrade)[8], 0);

  const Bytes file{10, 11, 12, 13, 14};
  const Bytes framed = frame(file, 3, 2);
  const Bytes start{3, 0, 0, 0, 2, 0, 13, 14};
  ASSERT_EQ(framed.size(), 12u);
  EXPECT_EQ(Bytes(framed.begin(), framed.begin() + 8), start);
  Bytes crc;
  // The expected CRC comes from the model's bitwise code, not the tool's. It is little-endian
  // whatever byte order the upgrade file uses.
  model::appendField(crc, model::checksum(Method::crc32, start), layout::ByteOrder::little);
  EXPECT_EQ(Bytes(framed.begin() + 8, framed.end()), crc);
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
  // An empty line, a carriage return, unprintable bytes, a line beyond kMaxLineLength, and two
  // that merely begin like real answers; the sender must pass over them all.
  const std::vector<std::string> noise{
      "", "hello\r", "\x01\xff garbage", std::string(300, 'x'), "INSTALLEDX", "READYNEXT 0 5"};
  // Frames are counted up to the point where the board stops asking: silence after chunk 2 leaves
  // 3, while a wrong INSTALLED line comes after all 5.
  const std::vector<Case> cases{
      {"installs", {}, Outcome::installed, installed, 5},
      {"one byte per read", {.readLimit = 1}, Outcome::installed, installed, 5},
      {"skips noise", {.noise = noise}, Outcome::installed, installed, 5},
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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBoard board(upgrade, c.how);
    std::uint64_t lastSent = 0;
    SendResult result =
        send(board, upgrade, Timing{}, [&](std::uint64_t sent, std::uint64_t total) {
          EXPECT_EQ(total, upgrade.file.size());
          // Equal values are allowed, since progress is also reported between chunks and a chunk
          // may be asked for twice; going back is not.
          EXPECT_GE(sent, lastSent);
          lastSent = sent;
        });
    EXPECT_EQ(result.outcome, c.outcome);
    EXPECT_NE(result.message.find(c.says), std::string::npos) << result.message;
    EXPECT_EQ(board.framesSent, c.frames);
    // Holds for the failing cases too: the sender must stay quiet after a refusal, a time-out or a
    // request it cannot meet.
    EXPECT_EQ(board.unasked, "");
    if (c.outcome == Outcome::installed) {
      EXPECT_EQ(board.received, upgrade.file);
      EXPECT_EQ(lastSent, upgrade.file.size());
    }
  }
}

}  // namespace
}  // namespace sender
