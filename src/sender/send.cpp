#include "sender/send.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <limits>
#include <optional>

#include "checker/report.h"
#include "checksum/checksum.h"
#include "layout/layout.h"

namespace sender {
namespace {

using checksum::Method;

constexpr std::uint64_t kMaxFileLength = std::numeric_limits<std::uint32_t>::max();

void putLittle32(std::uint8_t* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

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

std::string hex8(std::uint32_t value) {
  char text[9];
  std::snprintf(text, sizeof text, "%08x", value);
  return text;
}

// The board's lines, whatever pieces the line gives them in.
class LineReader {
 public:
  explicit LineReader(SerialLine& line) : line_(line) {}

  // The next line without its "\n" (nor a "\r" before it), or none by the
  // deadline; an error when the line fails.
  std::expected<std::optional<std::string>, std::string> next(Clock::time_point deadline) {
    for (;;) {
      if (auto line = takeLine()) return line;
      const auto now = line_.now();
      if (now >= deadline) return std::nullopt;
      auto left = std::chrono::ceil<Milliseconds>(deadline - now);
      std::uint8_t buffer[512];
      auto got = line_.read(buffer, left);
      if (!got) return std::unexpected(platform::operationText("read", std::nullopt, got.error()));
      pending_.append(reinterpret_cast<const char*>(buffer), *got);
    }
  }

 private:
  std::optional<std::string> takeLine() {
    for (;;) {
      std::size_t end = pending_.find('\n');
      if (end == std::string::npos) {
        // Noise without an end must not fill the memory.
        if (pending_.size() > kMaxLineLength) {
          pending_.clear();
          dropping_ = true;
        }
        return std::nullopt;
      }
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      if (std::exchange(dropping_, false) || line.size() > kMaxLineLength) continue;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
  }

  SerialLine& line_;
  std::string pending_;
  bool dropping_ = false;
};

std::string seconds(Milliseconds time) {
  char text[32];
  std::snprintf(text, sizeof text, "%g s", double(time.count()) / 1000);
  return text;
}

SendResult failed(std::string message) {
  return {Outcome::failed, std::move(message)};
}

// The session after the header: READY, then NEXT after NEXT to the last word.
class Session {
 public:
  Session(SerialLine& line, const Upgrade& upgrade, const Timing& timing, const Progress& progress)
      : line_(line), reader_(line), upgrade_(upgrade), timing_(timing), progress_(progress) {}

  SendResult run() {
    stage_ = "waiting for WAIT";
    if (auto failure = waitForWait()) return *failure;
    stage_ = "header";
    std::vector<std::uint8_t> request{'U'};
    const auto head = header(upgrade_);
    request.insert(request.end(), head.begin(), head.end());
    if (auto written = line_.write(request); !written) return failedWrite(written.error());

    std::uint64_t chunk = 0;  // 0 until READY says
    for (;;) {
      auto line = nextLine();
      if (!line) return line.error();
      if (chunk != 0 && !protocolLine(*line)) {
        // Noise with a line end in it splits a NEXT: its pieces are kept.
        junk_ = junk_.empty() ? *line : junk_ + "\n" + *line;
        auto repaired = repairedNext(*line, chunk);
        if (!repaired) repaired = repairedNext(junk_, chunk);
        if (junk_.size() > 256) junk_.clear();
        if (!repaired) continue;
        *line = *repaired;
      }
      junk_.clear();
      const std::vector<std::string_view> w = words(*line);
      if (*line == "REJECTED stream") {
        // The board gave up on the line, not on the file.
        return fail("the line failed 3 tries of one chunk (" + *line + ")");
      }
      if (w[0] == "REJECTED") {
        return {Outcome::rejected, stage_ + ": the bootloader refused the file: " + *line};
      }
      if (w[0] == "BOOT") return fail("the bootloader left for its image: " + *line);
      if (*line == kBanner) return fail("the board restarted during the upgrade");
      if (w[0] == "READY") {
        // Damaged on the line: each NEXT still tells its length.
        chunk = w.size() == 2 ? decimal(w[1]).value_or(0) : 0;
        repairing_ = chunk != 0;
        continue;
      }
      if (w[0] == "NEXT") {
        auto offset = w.size() == 3 ? decimal(w[1]) : std::nullopt;
        auto length = w.size() == 3 ? decimal(w[2]) : std::nullopt;
        if (!offset || !length || *length == 0) {
          // Damaged on the wire: the board asks again if it cannot be told.
          auto repaired = repairedNext(*line, chunk);
          if (!repaired) {
            junk_ = *line;  // the start of a NEXT that noise split, maybe
            continue;
          }
          line = *repaired;
          offset = decimal(words(*line)[1]);
          length = decimal(words(*line)[2]);
        }
        if ((chunk != 0 && *length > chunk) || *length > 0xFFFF || *offset > upgrade_.file.size() ||
            *length > upgrade_.file.size() - *offset) {
          if (auto repaired = repairedNext(*line, chunk)) {
            line = *repaired;
            offset = decimal(words(*line)[1]);
            length = decimal(words(*line)[2]);
          } else {
            return fail("the bootloader asked for bytes the file does not have: " + *line);
          }
        }
        stage_ = "chunk " + std::to_string(*offset / (chunk != 0 ? chunk : *length) + 1) +
                 " at offset " + std::to_string(*offset);
        auto bytes = frame(upgrade_.file, std::uint32_t(*offset), std::uint16_t(*length));
        if (auto written = line_.write(bytes); !written) return failedWrite(written.error());
        acked_ = std::max(acked_, *offset);
        lastOffset_ = *offset;
        lastLength_ = *length;
        sent_ = std::max(sent_, *offset + *length);
        if (sent_ == upgrade_.file.size()) stage_ = "verdict";
        tick(true);
        continue;
      }
      if (w[0] == "INSTALLED") return installed(*line, w);
    }
  }

 private:
  static constexpr std::string_view kBanner = "fwSeal bootloader";

  static bool protocolLine(std::string_view line) {
    const std::string_view first = words(line)[0];
    return first == "READY" || first == "NEXT" || first == "INSTALLED" || first == "REJECTED" ||
           first == "BOOT" || line == kBanner;
  }

  // One byte dropped, changed or added, or a burst of noise inside the line.
  static bool damagedFrom(std::string_view got, std::string_view line) {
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

  // A line damaged on the wire that can only have been one of the two NEXTs
  // the board may send now (the same chunk again, or the one after it), so
  // that a damaged request costs no time-out.
  std::optional<std::string> repairedNext(std::string_view got, std::uint64_t chunk) const {
    const std::uint64_t total = upgrade_.file.size();
    std::vector<std::string> candidates;
    auto add = [&](std::uint64_t offset) {
      if (chunk == 0 || offset >= total) return;
      candidates.push_back("NEXT " + std::to_string(offset) + " " +
                           std::to_string(std::min(chunk, total - offset)));
    };
    if (lastLength_ == 0) {
      add(0);
    } else {
      add(lastOffset_);
      add(lastOffset_ + lastLength_);
    }
    // The closest in length, if only one is; else the board asks again.
    std::optional<std::string> found;
    std::size_t best = SIZE_MAX;
    bool tie = false;
    for (const std::string& candidate : candidates) {
      if (!damagedFrom(got, candidate)) continue;
      const std::size_t apart =
          std::max(got.size(), candidate.size()) - std::min(got.size(), candidate.size());
      tie = apart == best;
      if (apart < best) {
        best = apart;
        found = candidate;
      }
    }
    return tie ? std::nullopt : found;
  }

  SendResult fail(const std::string& cause) { return failed(stage_ + ": " + cause); }
  SendResult failedWrite(const platform::Error& error) {
    return fail(platform::operationText("write", std::nullopt, error));
  }

  // The progress now and then, so that a stalled line shows too.
  void tick(bool moved) {
    if (progress_ && (moved || line_.now() - lastTick_ >= Milliseconds(250))) {
      lastTick_ = line_.now();
      progress_(sent_, upgrade_.file.size());
    }
  }

  // WAIT, after any banner or noise.
  std::optional<SendResult> waitForWait() {
    const auto deadline = line_.now() + timing_.wait;
    for (;;) {
      auto line = reader_.next(deadline);
      if (!line) return fail(line.error());
      if (!*line) {
        return fail("no WAIT from the bootloader in " + seconds(timing_.wait) +
                    "; reset the board after fwSealsend starts");
      }
      if (**line == "WAIT") return std::nullopt;
    }
  }

  // The next line of the protocol; other lines are noise and do not count
  // as an answer.
  std::expected<std::string, SendResult> nextLine() {
    const auto deadline = line_.now() + timing_.answer;
    for (;;) {
      auto line = reader_.next(std::min(deadline, line_.now() + Milliseconds(250)));
      if (!line) return std::unexpected(fail(line.error()));
      if (!*line) {
        if (line_.now() < deadline) {
          tick(false);
          continue;
        }
        return std::unexpected(fail("the bootloader stopped answering (" + seconds(timing_.answer) +
                                    " without a line); stopped at offset " +
                                    std::to_string(acked_) + " of " +
                                    std::to_string(upgrade_.file.size())));
      }
      // Other lines are noise, or a NEXT damaged on the wire once READY came.
      if (protocolLine(**line) || (repairing_ && !(*line)->empty())) return std::move(**line);
    }
  }

  SendResult installed(const std::string& line, const std::vector<std::string_view>& w) {
    const bool shaped = (w.size() == 3 || (w.size() == 5 && w[3] == "ticks" && decimal(w[4]))) &&
                        decimal(w[1]) && w[2].size() == 8 &&
                        std::all_of(w[2].begin(), w[2].end(), [](char c) {
                          return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                        });
    if (!shaped) return fail("the bootloader's INSTALLED is not understood: " + line);
    if (*decimal(w[1]) != upgrade_.imageLength || w[2] != hex8(upgrade_.imageCrc)) {
      return fail("the bootloader installed other bytes: " + line + "; the image has " +
                  std::to_string(upgrade_.imageLength) + " bytes of CRC-32 " +
                  hex8(upgrade_.imageCrc));
    }
    return {Outcome::installed, line};
  }

  SerialLine& line_;
  LineReader reader_;
  const Upgrade& upgrade_;
  const Timing& timing_;
  const Progress& progress_;
  std::string stage_;
  std::uint64_t sent_ = 0;  // the end of the furthest chunk asked for
  std::uint64_t acked_ = 0;
  std::uint64_t lastOffset_ = 0, lastLength_ = 0;  // the last NEXT answered
  bool repairing_ = false;
  std::string junk_;  // lines not understood since the last one that was  // the furthest offset
                      // asked for: all before it arrived
  Clock::time_point lastTick_{};
};

}  // namespace

std::expected<Upgrade, std::string> upgradeFromBytes(std::vector<std::uint8_t> file,
                                                     const checker::Params& params) {
  if (file.size() > kMaxFileLength) return std::unexpected("the file is over 4 GiB");
  auto imageLength = layout::imageLengthOf(file.size(), params.blockSize);
  if (!imageLength) {
    return std::unexpected("no image gives a file of " + std::to_string(file.size()) +
                           " bytes in " + checker::describe(params));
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
    return std::unexpected("the file is not valid in " + checker::describe(params));
  }
  upgrade.file = std::move(file);
  return upgrade;
}

std::expected<Upgrade, std::string> loadUpgrade(platform::Disk& disk, const std::string& name,
                                                const checker::CheckOptions& given) {
  checker::FileReport report = checker::checkFile(disk, name, given, {name});
  if (report.error) return std::unexpected(name + ": " + *report.error);
  if (!report.ok()) return std::unexpected(checker::textLine(report));
  if (report.fileLength > std::min<std::uint64_t>(kMaxFileLength, SIZE_MAX - 1))
    return std::unexpected(name + ": the file is over 4 GiB");
  auto opened = disk.openRegularForReading(name);
  if (!opened) return std::unexpected(platform::operationText("open", name, opened.error()));
  // One byte more than checked, to see a file that grew.
  std::vector<std::uint8_t> bytes;
  try {
    bytes.resize(static_cast<std::size_t>(report.fileLength) + 1);
  } catch (const std::exception&) {
    return std::unexpected(name + ": not enough memory for the file");
  }
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    auto got = (*opened)->readSome(std::span(bytes).subspan(filled));
    if (!got) return std::unexpected(platform::operationText("read", name, got.error()));
    if (*got == 0) break;
    filled += *got;
  }
  // The bytes sent are the bytes checked, even if the file changed since.
  if (filled != report.fileLength) return std::unexpected(name + ": the file changed");
  bytes.resize(filled);
  auto upgrade = upgradeFromBytes(std::move(bytes), report.params);
  if (!upgrade) return std::unexpected(name + ": the file changed");
  return upgrade;
}

std::array<std::uint8_t, kHeaderSize> header(const Upgrade& upgrade) {
  std::array<std::uint8_t, kHeaderSize> out{'F', 'W', 'S', 'L'};
  out[4] = upgrade.params.method == Method::crc32 ? 1 : 0;
  out[5] = upgrade.params.order == layout::ByteOrder::big ? 1 : 0;
  putLittle32(&out[8], static_cast<std::uint32_t>(upgrade.params.blockSize));
  putLittle32(&out[12], static_cast<std::uint32_t>(upgrade.file.size()));
  return out;
}

std::vector<std::uint8_t> frame(std::span<const std::uint8_t> file, std::uint32_t offset,
                                std::uint16_t length) {
  std::vector<std::uint8_t> out(6 + std::size_t{length} + 4);
  putLittle32(&out[0], offset);
  out[4] = static_cast<std::uint8_t>(length);
  out[5] = static_cast<std::uint8_t>(length >> 8);
  std::copy_n(file.subspan(offset).begin(), length, out.begin() + 6);
  putLittle32(&out[6 + length],
              checksum::compute(Method::crc32, std::span(out).first(6 + std::size_t{length})));
  return out;
}

SendResult send(SerialLine& line, const Upgrade& upgrade, const Timing& timing,
                const Progress& progress) {
  return Session(line, upgrade, timing, progress).run();
}

}  // namespace sender
