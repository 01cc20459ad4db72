// fwSealsend: sends an upgrade file to the reference bootloader over a serial
// port and reports whether the board installed it.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <optional>

#include "cli/cli11.h"
#include "cli/options.h"
#include "platform/platform.h"
#include "sender/send.h"

namespace {

constexpr const char* kDescription =
    "Sends an upgrade file to the bootloader on a serial port (115200 8N1), which installs it.\n"
    "The layout is found out from the file unless -s, -t and -e all give it.\n"
    "Start it, then reset the board. Exit status: 0 installed, 1 refused by the bootloader,\n"
    "2 bad input, a failing port or a board that does not answer.";

[[noreturn]] void fail(const std::string& message) {
  platform::writeStderr("fwSealsend: " + message + "\n");
  platform::exitProcess(2);
}

class PortLine : public sender::SerialLine {
 public:
  // Keeps a reference, so the port must outlive this object. The write limit is fixed here, while
  // each read brings its own.
  PortLine(platform::File& port, sender::Milliseconds writeTimeout)
      : port_(port), writeTimeout_(clamp(writeTimeout)) {}
  platform::Result<std::size_t> read(std::span<std::uint8_t> buffer,
                                     sender::Milliseconds timeout) override {
    return platform::readSerial(port_, buffer, clamp(timeout));
  }
  platform::Status write(std::span<const std::uint8_t> data) override {
    return platform::writeSerial(port_, data, writeTimeout_);
  }

 private:
  // The platform takes unsigned milliseconds. A negative time becomes 0 rather than wrapping to a
  // huge one, and the top is one day: -5 gives 0, and 90,000,000 gives 86,400,000.
  static unsigned clamp(sender::Milliseconds time) {
    return static_cast<unsigned>(std::clamp<std::int64_t>(time.count(), 0, 86'400'000));
  }
  platform::File& port_;
  unsigned writeTimeout_;
};

// A bar on a terminal with the rate and the time left, redrawn at each call
// (a chunk, or 250 ms of waiting), so a person sees a stalled line too.
class ProgressBar {
 public:
  void show(std::uint64_t sent, std::uint64_t total) {
    constexpr int kWidth = 30;
    const auto now = std::chrono::steady_clock::now();
    // The clock starts at the first call, not at construction, so the wait for WAIT, which reports
    // no progress, does not lower the rate. Bytes already counted by then are kept out of it too.
    if (!start_) {
      start_ = now;
      first_ = sent;
    }
    const double elapsed = std::chrono::duration<double>(now - *start_).count();
    // An average since the first call: 20,480 more bytes in 10 s give 2,048 a second, shown as 2.0
    // KiB/s, and 81,920 bytes still to go give 40 s. In the first 50 ms it stays 0, as so short a
    // time gives a wild figure.
    const double rate = elapsed > 0.05 ? double(sent - first_) / elapsed : 0;
    // A total of 0 counts as done, which avoids dividing by zero. 250 of 1,000 bytes give 250
    // permille, so 7 of the 30 cells and 25%.
    const int permille = total == 0 ? 1000 : static_cast<int>(sent * 1000 / total);
    std::string bar(kWidth, ' ');
    std::fill_n(bar.begin(), permille * kWidth / 1000, '#');
    char left[32] = "?";
    if (rate > 0) std::snprintf(left, sizeof left, "%.0f s", double(total - sent) / rate);
    char text[160];
    std::snprintf(text, sizeof text, "\r[%s] %3d%% %llu/%llu bytes %5.1f KiB/s %s left  ",
                  bar.c_str(), permille / 10, static_cast<unsigned long long>(sent),
                  static_cast<unsigned long long>(total), rate / 1024, left);
    platform::writeStderr(text);
    shown_ = true;
  }
  void end() {
    if (shown_) platform::writeStderr("\n");
  }

 private:
  std::optional<std::chrono::steady_clock::time_point> start_;
  std::uint64_t first_ = 0;
  bool shown_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  platform::initProcess();
  std::vector<std::string> words = platform::commandLineArguments(argc, argv);

  CLI::App app(kDescription, "fwSealsend");
  // With the Windows style off, a word that starts with a slash, such as a tty path, is not read
  // as an option.
  app.allow_windows_style_options(false);
  app.set_version_flag("--version", std::string("fwSealsend ") + FWSEALCODE_VERSION);
  std::string port, file, type, en, section;
  double waitSeconds = 30;
  auto* typeOption = app.add_option("-t,--type", type, "Checksum method")
                         ->check(CLI::IsMember({"sum32", "crc32"}));
  auto* enOption = app.add_option("-e,--en", en, "Byte order of the checksums")
                       ->check(CLI::IsMember({"little", "big"}));
  auto* sectionOption =
      app.add_option("-s,--section", section, "Block size; 0 or less for whole mode");
  // The upper limit is the same day that PortLine clamps to, and keeps the rounding to
  // milliseconds below far from overflow.
  app.add_option("--wait", waitSeconds, "Seconds to wait for the bootloader's WAIT")
      ->check(CLI::Range(0.0, 86400.0));
  app.add_option("PORT", port, "Serial port: a tty path, or COMn on Windows")->required();
  app.add_option("FILE", file, "Upgrade file")->required();

  cli::parseOrExit(app, words);

  checker::CheckOptions given;
  // The test asks whether the option was on the command line; a field left unset is found out from
  // the file.
  if (*typeOption) given.method = checksum::methodFromWord(type);
  if (*enOption) given.order = layout::byteOrderFromWord(en);
  if (*sectionOption) {
    std::optional<std::int32_t> blockSize = cli::parseSection(section);
    if (!blockSize) cli::usageError(app, cli::badSectionMessage(section));
    // Zero stands for whole mode, so -4 and 0 both give 0. This differs from no -s at all, which
    // leaves the field unset.
    given.blockSize = *blockSize > 0 ? std::uint64_t(*blockSize) : 0;
  }
  auto upgrade = sender::loadUpgrade(platform::realDisk(), file, given);
  if (!upgrade) fail(upgrade.error());

  auto opened = platform::openSerialPort(port);
  if (!opened) fail(port + ": " + opened.error());
  sender::Timing timing;
  timing.wait = sender::Milliseconds(std::llround(waitSeconds * 1000));
  PortLine line(*opened, timing.answer);

  ProgressBar bar;
  sender::Progress progress;
  if (platform::standardErrorIsTerminal()) {
    // The lambda refers to bar, so bar must live until send returns.
    progress = [&](std::uint64_t sent, std::uint64_t total) { bar.show(sent, total); };
  }
  sender::SendResult result = sender::send(line, *upgrade, timing, progress);
  // Ends the bar's line first, so that the result starts on a line of its own.
  bar.end();
  if (result.outcome == sender::Outcome::installed) {
    platform::writeStdout(result.message + "\n");
  } else {
    platform::writeStderr("fwSealsend: " + port + ": " + result.message + "\n");
  }
  platform::exitProcess(static_cast<int>(result.outcome));
}
