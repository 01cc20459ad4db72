// SPDX-License-Identifier: Apache-2.0
// The host side of the reference bootloader's upgrade protocol (v2):
// wait for WAIT, send 'U' and the header, answer each NEXT with that chunk
// and nothing more, and judge the board's last word. The line is an
// interface, so that the unit tests talk to a fake board in memory.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "checker/check.h"
#include "fwseal_upgrade.h"
#include "platform/disk.h"
#include "platform/failure.h"

namespace sender {

using Clock = std::chrono::steady_clock;
using Milliseconds = std::chrono::milliseconds;

// The line to the board: the serial port in the program, a fake board in the
// unit tests.
class SerialLine {
 public:
  virtual ~SerialLine() = default;
  // What has arrived, up to buffer.size() bytes, waiting at most timeout for
  // the first of them; 0 when none came in time.
  virtual platform::Result<std::size_t> read(std::span<std::uint8_t> buffer,
                                             Milliseconds timeout) = 0;
  // All of data.
  virtual platform::Status write(std::span<const std::uint8_t> data) = 0;
  // The clock the time-outs are counted on; a fake line keeps its own, so
  // that its silences cost the tests no time.
  virtual Clock::time_point now() { return Clock::now(); }
};

// An upgrade file and what the board's last word is checked against.
struct Upgrade {
  std::vector<std::uint8_t> file;
  checker::Params params;
  std::uint64_t imageLength = 0;
  std::uint32_t imageCrc = 0;  // CRC-32 of the image bytes alone
  std::string tag;             // the trailer as stored, as the file's name gives it
};

// The file's bytes under its layout: found by the checker's detection for
// what is not given, and verified valid. The failure says why not.
platform::Attempt<Upgrade> loadUpgrade(platform::Disk& disk, const std::string& name,
                                       const checker::CheckOptions& given);
// The same from bytes already read and a known layout, verified too.
platform::Attempt<Upgrade> upgradeFromBytes(std::vector<std::uint8_t> file,
                                            const checker::Params& params);

inline constexpr std::size_t kHeaderSize = 16;

// The header of the protocol for the file.
std::array<std::uint8_t, kHeaderSize> header(const Upgrade& upgrade);
// The answer to NEXT offset length; none for bytes the file does not have.
std::optional<std::vector<std::uint8_t>> frame(std::span<const std::uint8_t> file,
                                               std::uint32_t offset, std::uint16_t length);

struct Timing {
  Milliseconds wait{30000};  // for WAIT, after the start
  // Once the header is sent: the longest time without progress (READY, a
  // NEXT for bytes not sent before, the last word), and the most frames
  // sent without progress.
  Milliseconds progress{FWSEAL_UP_PROGRESS_MS};
  int tries = FWSEAL_UP_HOST_TRIES;
};

// The exit status of fwSealsend.
enum class Outcome { installed = 0, rejected = 1, failed = 2 };

struct SendResult {
  Outcome outcome = Outcome::failed;
  std::string message;  // installed, rejected: the board's line, and what it means
  std::optional<platform::Failure> failure;  // failed: what went wrong, during which stage
};

// What the user reads of the result.
std::string resultText(const SendResult& result);

// Bytes of the file the board has asked for so far, of all; called at each
// chunk and every 250 ms meanwhile.
using Progress = std::function<void(std::uint64_t sent, std::uint64_t total)>;

SendResult send(SerialLine& line, const Upgrade& upgrade, const Timing& timing,
                const Progress& progress = {});

}  // namespace sender
