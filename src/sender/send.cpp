// SPDX-License-Identifier: Apache-2.0
#include "sender/send.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <optional>

#include "checker/report.h"
#include "checksum/checksum.h"
#include "fwseal_upgrade.h"
#include "layout/layout.h"
#include "sender/board_line.h"

namespace sender {
namespace {

using checksum::Method;

// The method's code in the protocol's header, where it has one.
std::optional<std::uint8_t> protocolCode(Method method) {
  switch (method) {
    case Method::sum32:
      return 0;
    case Method::crc32:
      return 1;
    case Method::unknown:
      break;
  }
  return std::nullopt;
}

platform::Failure noProtocolCode(Method method) {
  return platform::refusal("the bootloader's protocol has no code for " +
                           std::string(checksum::methodWord(method)));
}

constexpr std::uint64_t kMaxFileLength = std::numeric_limits<std::uint32_t>::max();
constexpr Milliseconds kTick{250};

std::string hex8(std::uint32_t value) {
  char text[9];
  std::snprintf(text, sizeof text, "%08x", value);
  return text;
}

std::string seconds(Milliseconds time) {
  char text[32];
  std::snprintf(text, sizeof text, "%g s", double(time.count()) / 1000);
  return text;
}

// One byte dropped, changed or added, or a burst of noise inside the line.
bool damagedFrom(std::string_view got, std::string_view line) {
  if (got.size() == line.size()) {
    std::size_t differ = 0;
    for (std::size_t i = 0; i < got.size(); ++i) differ += got[i] != line[i];
    return differ <= 1;
  }
  if (got.size() + 1 == line.size()) {
    std::size_t i = 0;
    while (i < got.size() && got[i] == line[i]) ++i;
    return got.substr(i) == line.substr(i + 1);
  }
  if (got.size() < line.size() || got.size() > line.size() + 64) return false;
  // Bytes added in one place: the line's start and end around them.
  std::size_t head = 0, tail = 0;
  while (head < line.size() && got[head] == line[head]) ++head;
  while (tail < line.size() && got[got.size() - 1 - tail] == line[line.size() - 1 - tail]) ++tail;
  return head + tail >= line.size();
}

// The session: WAIT, the request and the header, READY, then each NEXT
// answered with its frame up to the board's last word. Each line of the
// board is one message for the state the session is in, and every state
// ends within its bound whatever the board says: WAIT within the wait, every
// later state once there has been no progress for Timing::progress or one
// chunk was asked for Timing::tries times.
class Session {
 public:
  Session(SerialLine& line, const Upgrade& upgrade, const Timing& timing, const Progress& progress)
      : line_(line), upgrade_(upgrade), timing_(timing), progress_(progress) {}

  SendResult run() {
    const auto waitEnd = line_.now() + timing_.wait;
    for (;;) {
      auto line = nextLine(waitEnd);
      if (!line) return line.error();
      if (!*line) {
        return fail("no WAIT from the bootloader in " + seconds(timing_.wait) +
                    "; reset the board after fwSealsend starts");
      }
      if ((*line)->word == BoardWord::wait) break;
    }
    state_ = State::header;
    std::vector<std::uint8_t> request{FWSEAL_UP_REQUEST};
    const auto head = header(upgrade_);
    request.insert(request.end(), head.begin(), head.end());
    if (auto written = line_.write(request); !written) return failedOn("write", written.error());
    requested_ = true;
    progressed();
    for (;;) {
      auto line = nextLine(progressEnd_);
      if (!line) return line.error();
      if (!*line) return noProgress();
      if (auto end = take(**line)) return *end;
    }
  }

 private:
  enum class State { header, transfer };

  // What the line says in the state the session is in; a result once the
  // session is over.
  std::optional<SendResult> take(const BoardLine& line) {
    switch (line.word) {
      case BoardWord::rejected:
        if (line.text == FWSEAL_UP_REJECTED " " FWSEAL_UP_REASON_STREAM) {
          // The board gave up on the line, not on the file.
          return fail("the line failed " + std::to_string(FWSEAL_UP_BOARD_TRIES) +
                      " tries of one chunk (" + shown(line) + ")");
        }
        return SendResult{Outcome::rejected,
                          stage() + ": the bootloader refused the file: " + shown(line) + why(line),
                          std::nullopt};
      case BoardWord::boot:
        return fail("the bootloader left for its image: " + shown(line));
      case BoardWord::banner:
        return fail("the board restarted during the upgrade");
      case BoardWord::ready:
        if (state_ == State::header && line.wellFormed && line.length != 0) {
          chunk_ = line.length;
          state_ = State::transfer;
          progressed();
        }
        return std::nullopt;
      case BoardWord::installed:
        return installed(line);
      case BoardWord::next:
        if (state_ == State::header && line.wellFormed && line.offset == 0 && line.length != 0) {
          // READY was damaged on the wire; the first NEXT asks for a whole chunk.
          chunk_ = line.length;
          state_ = State::transfer;
        }
        if (state_ == State::transfer) {
          if (auto request = asked(line)) return answer(*request);
          if (line.wellFormed)
            return fail("the bootloader asked for bytes the file does not have: " + shown(line));
        }
        return std::nullopt;
      case BoardWord::wait:
      case BoardWord::other:
        // Noise, or a NEXT that noise on the wire damaged or split.
        if (state_ == State::transfer && !line.cut) {
          junk_ = junk_.empty() ? line.text : junk_ + "\n" + line.text;
          auto request = repaired(line.text);
          if (!request) request = repaired(junk_);
          if (junk_.size() > 256) junk_.clear();
          if (request) return answer(*request);
        }
        return std::nullopt;
    }
    return std::nullopt;
  }

  // What the refusal means for this file, where the sender can tell.
  std::string why(const BoardLine& line) const {
    std::string out;
    if (line.reason == FWSEAL_UP_REASON_IMAGE) {
      out +=
          "; the image's first 8 bytes are no vector table that this board can start (a stack "
          "pointer in its RAM, a reset handler inside the image)";
    }
    if (line.largestImage && upgrade_.imageLength > *line.largestImage) {
      out += "; the image is " + std::to_string(upgrade_.imageLength) +
             " bytes, and the board's slot holds " + std::to_string(*line.largestImage);
    }
    if (line.largestBlock && upgrade_.params.blockSize > *line.largestBlock) {
      out += "; the file is in blocks of " + std::to_string(upgrade_.params.blockSize) +
             " bytes, and the board takes blocks of at most " + std::to_string(*line.largestBlock);
    }
    if (line.reason == FWSEAL_UP_REASON_PARAMETERS && upgrade_.imageLength < 8) {
      out += "; the image is " + std::to_string(upgrade_.imageLength) +
             " bytes, and the board needs at least 8 (a vector table)";
    }
    return out;
  }

  struct Request {
    std::uint64_t offset, length;
  };

  static bool withinFile(const Request& r, std::uint64_t size) {
    return r.length != 0 && r.offset <= size && r.length <= size - r.offset;
  }

  // The NEXT as asked, or as repaired when it cannot be what the board
  // meant: none if it is neither.
  std::optional<Request> asked(const BoardLine& line) {
    if (line.wellFormed && line.length <= chunk_ && line.length <= FWSEAL_UP_LARGEST_CHUNK &&
        withinFile({line.offset, line.length}, upgrade_.file.size())) {
      return Request{line.offset, line.length};
    }
    auto request = repaired(line.text);
    if (!request && !line.wellFormed)
      junk_ = line.text;  // the start of a NEXT that noise split, maybe
    return request;
  }

  // A line damaged on the wire that can only have been one of the two NEXTs
  // the board may send now (the same chunk again, or the one after it), so
  // that a damaged request costs no time-out.
  std::optional<Request> repaired(std::string_view got) const {
    const std::uint64_t total = upgrade_.file.size();
    std::optional<Request> found;
    std::size_t best = SIZE_MAX;
    bool tie = false;
    auto consider = [&](std::uint64_t offset) {
      if (offset >= total) return;
      const Request candidate{offset, std::min(chunk_, total - offset)};
      const std::string text = std::string(FWSEAL_UP_NEXT) + " " + std::to_string(offset) + " " +
                               std::to_string(candidate.length);
      if (!damagedFrom(got, text)) return;
      // The closest in length, if only one is; else the board asks again.
      const std::size_t apart =
          std::max(got.size(), text.size()) - std::min(got.size(), text.size());
      tie = apart == best;
      if (apart < best) {
        best = apart;
        found = candidate;
      }
    };
    if (last_) {
      consider(last_->offset);
      consider(last_->offset + last_->length);
    } else {
      consider(0);
    }
    return tie ? std::nullopt : found;
  }

  // The frame for the request. Progress is a request that reaches past what
  // was sent from the file's start; any other counts as one more try.
  std::optional<SendResult> answer(const Request& request) {
    junk_.clear();
    const bool moves = request.offset <= sent_ && request.offset + request.length > sent_;
    if (!moves && tries_ >= timing_.tries) {
      return failedDuring(chunkName(request.offset),
                          "sent " + std::to_string(tries_) +
                              " times without progress, and asked for again; given up");
    }
    ++tries_;
    last_ = request;
    auto bytes = frame(upgrade_.file, std::uint32_t(request.offset), std::uint16_t(request.length));
    if (!bytes) return fail("no such bytes in the file");
    if (auto written = line_.write(*bytes); !written) return failedOn("write", written.error());
    if (moves) {
      sent_ = request.offset + request.length;
      progressed();
      tries_ = 1;  // this frame was the chunk's first
    }
    tick(true);
    return std::nullopt;
  }

  std::optional<SendResult> installed(const BoardLine& line) {
    if (!line.wellFormed)
      return fail("the bootloader's INSTALLED is not understood: " + shown(line));
    if (sent_ != upgrade_.file.size()) {
      return fail("the bootloader said INSTALLED before it had asked for all of the file (" +
                  std::to_string(sent_) + " of " + std::to_string(upgrade_.file.size()) +
                  " bytes sent): " + shown(line));
    }
    if (line.length != upgrade_.imageLength || line.crc != upgrade_.imageCrc) {
      return fail("the bootloader installed other bytes: " + shown(line) + "; the image has " +
                  std::to_string(upgrade_.imageLength) + " bytes of CRC-32 " +
                  hex8(upgrade_.imageCrc));
    }
    return SendResult{Outcome::installed, shown(line) + tagNote(), std::nullopt};
  }

  // The CRC-32 the board reports against the file's tag (its last 4 bytes
  // as they are stored), which is the same CRC for a crc32 file.
  std::string tagNote() const {
    const std::string& tag = upgrade_.tag;
    if (upgrade_.params.method == Method::crc32) return " (matches the file's tag [" + tag + "])";
    return " (the image's CRC-32; the file's tag [" + tag + "] is its " +
           std::string(checksum::methodWord(upgrade_.params.method)) + ")";
  }

  void progressed() {
    progressEnd_ = line_.now() + timing_.progress;
    tries_ = 0;
  }

  SendResult noProgress() {
    const std::string where = "; stopped at offset " + std::to_string(sent_) + " of " +
                              std::to_string(upgrade_.file.size());
    // A line that went quiet, or one that talks without asking for anything.
    const Milliseconds quiet = std::chrono::floor<Milliseconds>(line_.now() - lastHeard_);
    if (quiet >= std::min(timing_.progress, Milliseconds(1000))) {
      const std::string silent = quiet >= timing_.progress
                                     ? "without a byte"
                                     : "without progress, the last " + seconds(quiet) + " silent";
      return fail("the bootloader stopped answering (" + seconds(timing_.progress) + " " + silent +
                  ")" + where);
    }
    return fail("no progress for " + seconds(timing_.progress) +
                " (the bootloader asked for no new bytes)" + where);
  }

  // Where the session is, in the user's words: the chunk asked for last, or
  // the verdict once the last chunk was sent without being asked again.
  std::string stage() const {
    if (!requested_) return "waiting for WAIT";
    if (state_ == State::header) return "header";
    if (!last_) return chunkName(0);
    if (last_->offset + last_->length == upgrade_.file.size() && tries_ <= 1) return "verdict";
    return chunkName(last_->offset);
  }

  std::string chunkName(std::uint64_t offset) const {
    return "chunk " + std::to_string(offset / chunk_ + 1) + " at offset " + std::to_string(offset);
  }

  // The board, or the line, did what ends the run.
  SendResult fail(const std::string& cause) const { return failedDuring(stage(), cause); }
  static SendResult failedDuring(std::string during, const std::string& cause) {
    platform::Failure failure = platform::refusal(cause);
    failure.during = std::move(during);
    return {Outcome::failed, {}, std::move(failure)};
  }

  SendResult failedOn(const char* operation, const platform::Error& error) const {
    platform::Failure failure = platform::operationFailure(operation, std::nullopt, error);
    failure.during = stage();
    return {Outcome::failed, {}, std::move(failure)};
  }

  // The next line by the deadline, none if it passed; the progress is
  // shown now and then meanwhile, so that a stalled line shows too.
  std::expected<std::optional<BoardLine>, SendResult> nextLine(Clock::time_point deadline) {
    for (;;) {
      if (auto line = lines_.take()) return line;
      const auto now = line_.now();
      if (now >= deadline) return std::nullopt;
      tick(false);
      const auto left = std::chrono::ceil<Milliseconds>(std::min(deadline, now + kTick) - now);
      std::uint8_t buffer[4096];
      auto got = line_.read(buffer, left);
      if (!got) {
        return std::unexpected(failedOn("read", got.error()));
      }
      if (*got > 0) lastHeard_ = line_.now();
      lines_.add(std::span(buffer).first(*got));
    }
  }

  void tick(bool moved) {
    if (progress_ && state_ == State::transfer && (moved || line_.now() - lastTick_ >= kTick)) {
      lastTick_ = line_.now();
      progress_(sent_, upgrade_.file.size());
    }
  }

  SerialLine& line_;
  LineSplitter lines_;
  const Upgrade& upgrade_;
  const Timing& timing_;
  const Progress& progress_;
  State state_ = State::header;
  bool requested_ = false;       // the request and the header were sent
  std::uint64_t chunk_ = 0;      // READY's
  std::uint64_t sent_ = 0;       // all bytes before it were asked for and sent
  std::optional<Request> last_;  // the last NEXT answered
  int tries_ = 0;                // frames sent since the last progress, the one that made it too
  std::string junk_;             // lines not understood since the last one that was
  Clock::time_point progressEnd_{}, lastHeard_{}, lastTick_{};
};

}  // namespace

platform::Attempt<Upgrade> upgradeFromBytes(std::vector<std::uint8_t> file,
                                            const checker::Params& params) {
  using platform::refusal;
  if (file.size() > kMaxFileLength) return std::unexpected(refusal("the file is over 4 GiB"));
  if (!protocolCode(params.method)) return std::unexpected(noProtocolCode(params.method));
  auto imageLength = layout::imageLengthOf(file.size(), params.blockSize);
  if (!imageLength) {
    return std::unexpected(refusal("no image gives a file of " + std::to_string(file.size()) +
                                   " bytes in " + checker::describe(params)));
  }
  Upgrade upgrade;
  upgrade.params = params;
  upgrade.imageLength = *imageLength;
  const std::size_t body = file.size() - std::size_t{layout::kChecksumSize};
  checker::BodyVerifier verifier(params, *imageLength, {0, body});
  verifier.feed(std::span(file).first(body), [&](std::span<const std::uint8_t> piece) {
    upgrade.imageCrc = checksum::update(Method::crc32, upgrade.imageCrc, piece);
  });
  const std::uint32_t trailer =
      layout::storedChecksum(std::span(file).subspan(body).first<4>(), params.order);
  if (verifier.faults().total != 0 || trailer != verifier.imageValue()) {
    return std::unexpected(refusal("the file is not valid in " + checker::describe(params)));
  }
  upgrade.tag = layout::checksumTag(trailer, params.order);
  upgrade.file = std::move(file);
  return upgrade;
}

platform::Attempt<Upgrade> loadUpgrade(platform::Disk& disk, const std::string& name,
                                       const checker::CheckOptions& given) {
  using platform::Failure;
  using platform::FailureKind;
  // The file's own failures are told after its name.
  auto ofTheFile = [&](Failure failure) {
    failure.during = name;
    return std::unexpected(std::move(failure));
  };
  checker::FileReport report = checker::checkFile(disk, name, given, {name});
  if (report.failure) return ofTheFile(*report.failure);
  if (!report.ok()) return std::unexpected(platform::refusal(checker::textLine(report)));
  // Refused before the bytes are read again, where a refusal would read as
  // a file that changed.
  if (!protocolCode(report.params.method)) return ofTheFile(noProtocolCode(report.params.method));
  if (report.fileLength > std::min<std::uint64_t>(kMaxFileLength, SIZE_MAX - 1))
    return ofTheFile(platform::refusal("the file is over 4 GiB"));
  auto opened = disk.openRegularForReading(name);
  if (!opened) return std::unexpected(platform::operationFailure("open", name, opened.error()));
  // One byte more than checked, to see a file that grew.
  std::vector<std::uint8_t> bytes;
  try {
    bytes.resize(static_cast<std::size_t>(report.fileLength) + 1);
  } catch (const std::exception&) {  // bad_alloc, or length_error past the address space
    return ofTheFile(platform::failureOf(FailureKind::outOfMemory));
  }
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    auto got = (*opened)->readSome(std::span(bytes).subspan(filled));
    if (!got) return std::unexpected(platform::operationFailure("read", name, got.error()));
    if (*got == 0) break;
    filled += *got;
  }
  // The bytes sent are the bytes checked, even if the file changed since.
  if (filled != report.fileLength) return ofTheFile(platform::failureOf(FailureKind::fileChanged));
  bytes.resize(filled);
  auto upgrade = upgradeFromBytes(std::move(bytes), report.params);
  if (!upgrade) return ofTheFile(platform::failureOf(FailureKind::fileChanged));
  return upgrade;
}

std::array<std::uint8_t, kHeaderSize> header(const Upgrade& upgrade) {
  const fwseal_up_header fields{
      protocolCode(upgrade.params.method).value_or(0),  // refused before, if none
      static_cast<std::uint8_t>(upgrade.params.order == layout::ByteOrder::big ? 1 : 0),
      static_cast<std::uint32_t>(upgrade.params.blockSize),
      static_cast<std::uint32_t>(upgrade.file.size())};
  std::array<std::uint8_t, kHeaderSize> out{};
  fwseal_up_put_header(out.data(), &fields);
  return out;
}

std::optional<std::vector<std::uint8_t>> frame(std::span<const std::uint8_t> file,
                                               std::uint32_t offset, std::uint16_t length) {
  if (offset > file.size() || length > file.size() - offset) return std::nullopt;
  std::vector<std::uint8_t> out(FWSEAL_UP_FRAME_HEAD + std::size_t{length} + FWSEAL_UP_FRAME_TAIL);
  fwseal_up_put_frame_head(out.data(), offset, length);
  std::copy_n(file.subspan(offset).begin(), length, out.begin() + FWSEAL_UP_FRAME_HEAD);
  const std::size_t body = FWSEAL_UP_FRAME_HEAD + std::size_t{length};
  fwseal_up_put32(&out[body], checksum::compute(Method::crc32, std::span(out).first(body)));
  return out;
}

std::string resultText(const SendResult& result) {
  return result.failure ? platform::failureText(*result.failure) : result.message;
}

SendResult send(SerialLine& line, const Upgrade& upgrade, const Timing& timing,
                const Progress& progress) {
  return Session(line, upgrade, timing, progress).run();
}

}  // namespace sender
