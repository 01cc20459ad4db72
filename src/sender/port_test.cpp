// SPDX-License-Identifier: Apache-2.0
// fwSealsend's port: the options that set it up (-b, --reset, --list), the
// order of the reset pulse's calls, the lines of --list, and the Linux
// listing on a fake sysfs and /dev.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "sender/options.h"
#include "sender/port_line.h"

namespace sender {
namespace {

using platform::ModemLine;

cli::Parsed<SendArguments> parse(std::vector<std::string> words) {
  words.insert(words.begin(), "fwSealsend");
  return parseSendArguments(words, "fwSealsend 9.9");
}

TEST(SendArguments, RateResetAndListAsGiven) {
  struct Case {
    std::vector<std::string> words;
    unsigned baud = 115200;
    std::optional<ModemLine> reset = std::nullopt;
    bool list = false;
  };
  const std::vector<Case> cases = {
      {{"P", "F"}},
      {{"-b", "9600", "P", "F"}, 9600},
      {{"--baud=921600", "P", "F"}, 921600},
      {{"P", "F", "--baud", "57600"}, 57600},
      {{"--reset", "dtr", "P", "F"}, 115200, ModemLine::dtr},
      {{"--reset", "rts", "-b", "1200", "P", "F"}, 1200, ModemLine::rts},
      {{"--reset", "none", "P", "F"}},
      {{"--list"}, 115200, std::nullopt, true},
  };
  for (const Case& c : cases) {
    const auto parsed = parse(c.words);
    ASSERT_TRUE(std::holds_alternative<SendArguments>(parsed))
        << c.words[0] << ": " << std::get<cli::EarlyExit>(parsed).err;
    const auto& arguments = std::get<SendArguments>(parsed);
    EXPECT_EQ(arguments.serial.baud, c.baud) << c.words[0];
    EXPECT_EQ(arguments.reset, c.reset) << c.words[0];
    EXPECT_EQ(arguments.list, c.list) << c.words[0];
    EXPECT_EQ(arguments.port, c.list ? "" : "P");
  }
}

TEST(SendArguments, BadRatesResetsAndListsAreUsageErrors) {
  const std::string more = "\nRun with --help for more information.\n";
  // A rate of no termios constant is refused on POSIX; Windows leaves it to the driver.
  const bool anyRate = platform::serialRates().empty();
  struct Case {
    std::vector<std::string> words;
    std::string says;  // at the start of the message
  };
  std::vector<Case> cases = {
      {{"-b", "0", "P", "F"}, "--baud: not a rate in baud: 0"},
      {{"-b", "-9600", "P", "F"}, "--baud: not a rate in baud: -9600"},
      {{"-b", "nan", "P", "F"}, "--baud: not a rate in baud: nan"},
      {{"-b", "9600.5", "P", "F"}, "--baud: not a rate in baud: 9600.5"},
      {{"-b", "+9600", "P", "F"}, "--baud: not a rate in baud: +9600"},
      {{"-b", "fast", "P", "F"}, "--baud: not a rate in baud: fast"},
      {{"-b", "99999999999", "P", "F"}, "--baud: not a rate in baud: 99999999999"},
      {{"--baud=", "P", "F"}, "--baud"},
      {{"--reset", "dsr", "P", "F"}, "--reset: dsr not in {dtr,rts,none}"},
      {{"--reset", "DTR", "P", "F"}, "--reset"},
      {{"--list", "P"}, "--list: takes no other argument"},
      {{"--list", "P", "F"}, "--list: takes no other argument"},
      {{"--list", "-b", "9600"}, "--list: takes no other argument"},
      {{"--reset", "dtr", "--list"}, "--list: takes no other argument"},
      {{"--list", "--help"}, "--list: takes no other argument"},
      {{"--list", "--list"}, "--list: takes no other argument"},
      // Without --list, PORT and FILE stay required.
      {{"-b", "9600", "P"}, "FILE is required"},
      {{"--reset", "dtr"}, "PORT is required"},
  };
  if (!anyRate) {
    cases.push_back({{"-b", "250000", "P", "F"}, "--baud: no such rate on this system: 250000"});
  }
  for (const Case& c : cases) {
    const auto parsed = parse(c.words);
    ASSERT_TRUE(std::holds_alternative<cli::EarlyExit>(parsed)) << c.says;
    const auto& early = std::get<cli::EarlyExit>(parsed);
    EXPECT_EQ(early.status, 2) << c.says;
    EXPECT_EQ(early.out, "") << c.says;
    EXPECT_TRUE(early.err.starts_with("fwSealsend: " + c.says) && early.err.ends_with(more))
        << early.err;
  }
  // Every rate the system lists is taken, and on Windows any other too.
  std::vector<unsigned> rates = platform::serialRates();
  if (anyRate) rates = {250000, 12345};
  for (unsigned rate : rates) {
    const auto parsed = parse({"-b", std::to_string(rate), "P", "F"});
    ASSERT_TRUE(std::holds_alternative<SendArguments>(parsed)) << rate;
    EXPECT_EQ(std::get<SendArguments>(parsed).serial.baud, rate);
  }
}

TEST(SendArguments, HelpNamesTheValues) {
  const auto parsed = parse({"--help"});
  ASSERT_TRUE(std::holds_alternative<cli::EarlyExit>(parsed));
  const std::string help = std::get<cli::EarlyExit>(parsed).out;
  for (const char* shown : {"Usage: fwSealsend [OPTIONS] PORT FILE", "-s,--section BLOCKSIZE",
                            "--wait SECONDS", "-b,--baud RATE", "--reset LINE", "--list",
                            "-t,--type TEXT:{sum32,crc32}", "-e,--en TEXT:{little,big}"}) {
    EXPECT_NE(help.find(shown), std::string::npos) << shown << "\n" << help;
  }
}

// Notes each call; a call named in failAt fails, as a port without the line does.
class RecordingPort : public PortControl {
 public:
  explicit RecordingPort(std::string failAt = "") : failAt_(std::move(failAt)) {}
  platform::Status setModemLine(ModemLine line, bool asserted) override {
    return note((asserted ? "assert " : "release ") + std::string(platform::modemLineName(line)));
  }
  platform::Status flushInput() override { return note("flush"); }
  void pause(Milliseconds time) override { (void)note("pause " + std::to_string(time.count())); }
  std::vector<std::string> calls;

 private:
  platform::Status note(const std::string& call) {
    calls.push_back(call);
    if (call == failAt_) {
      return std::unexpected(platform::Error{platform::ErrorKind::notSupported, "no line"});
    }
    return {};
  }
  std::string failAt_;
};

TEST(ResetBoard, AssertsWaitsReleasesThenFlushesAndStopsAtAFailure) {
  struct Case {
    ModemLine line;
    std::string failAt;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {ModemLine::dtr, "", {"assert DTR", "pause 100", "release DTR", "flush"}},
      {ModemLine::rts, "", {"assert RTS", "pause 100", "release RTS", "flush"}},
      {ModemLine::dtr, "assert DTR", {"assert DTR"}},
      {ModemLine::rts, "release RTS", {"assert RTS", "pause 100", "release RTS"}},
      {ModemLine::dtr, "flush", {"assert DTR", "pause 100", "release DTR", "flush"}},
  };
  for (const Case& c : cases) {
    RecordingPort port(c.failAt);
    const platform::Status reset = resetBoard(port, c.line);
    EXPECT_EQ(port.calls, c.calls) << c.failAt;
    EXPECT_EQ(reset.has_value(), c.failAt.empty()) << c.failAt;
  }
}

TEST(PortList, OneLineAPortWithWhatIsKnown) {
  struct Case {
    platform::SerialPortInfo port;
    std::string line;
  };
  const std::vector<Case> cases = {
      {{"/dev/ttyUSB0", "usb", "0403:6001", "ftdi_sio", "", {"/dev/serial/by-id/usb-FTDI_A1"}},
       "/dev/ttyUSB0  usb 0403:6001 ftdi_sio  (/dev/serial/by-id/usb-FTDI_A1)"},
      {{"/dev/ttyS0", "pnp", "", "serial", "", {}}, "/dev/ttyS0  pnp serial"},
      {{"/dev/ttyX", "", "", "", "", {"/a", "/b"}}, "/dev/ttyX  (/a, /b)"},
      {{"COM3", "", "", "", "\\Device\\Serial2", {}}, "COM3  \\Device\\Serial2"},
      {{"COM4", "", "", "", "", {}}, "COM4"},
  };
  for (const Case& c : cases) EXPECT_EQ(portListLine(c.port), c.line);
}

#ifndef _WIN32
// A sysfs and /dev as Linux lays them out, in a folder of this process.
class FakeSystem {
 public:
  FakeSystem()
      : root_(std::filesystem::temp_directory_path() /
              ("fwsealsend-ports-" + std::to_string(platform::processId()))) {
    std::filesystem::remove_all(root_);
  }
  ~FakeSystem() { std::filesystem::remove_all(root_); }
  std::string root() const { return root_.string(); }

  void file(const std::string& path, const std::string& text) {
    std::filesystem::create_directories((root_ / path).parent_path());
    std::ofstream(root_ / path) << text << "\n";
  }
  void link(const std::string& path, const std::string& target) {
    std::filesystem::create_directories((root_ / path).parent_path());
    std::filesystem::create_symlink(target, root_ / path);
  }
  // A device folder under sys/devices: its bus and driver, as sysfs links them.
  void device(const std::string& path, const std::string& bus, const std::string& driver) {
    std::filesystem::create_directories(root_ / "sys/devices" / path);
    link("sys/devices/" + path + "/subsystem", "../../bus/" + bus);
    if (!driver.empty()) link("sys/devices/" + path + "/driver", "../../bus/drivers/" + driver);
  }
  // A tty of /sys/class/tty whose device is the folder under sys/devices,
  // and its node in /dev (a plain file stands for it).
  void tty(const std::string& name, const std::string& device, const std::string& type = "") {
    std::filesystem::create_directories(root_ / "sys/class/tty" / name);
    link("sys/class/tty/" + name + "/device", "../../../devices/" + device);
    if (!type.empty()) file("sys/class/tty/" + name + "/type", type);
    file("dev/" + name, "");
  }

 private:
  std::filesystem::path root_;
};

TEST(ListSerialPorts, FindsTheDevicesOfAFakeSysfsAndTheirLinks) {
  FakeSystem system;
  const std::string usb = "pci0000:00/0000:00:14.0/usb1";
  // An FTDI adapter: the tty's device is the usb-serial port under the interface.
  system.device(usb + "/1-2", "usb", "usb");
  system.file("sys/devices/" + usb + "/1-2/idVendor", "0403");
  system.file("sys/devices/" + usb + "/1-2/idProduct", "6001");
  system.device(usb + "/1-2/1-2:1.0", "usb", "ftdi_sio");
  system.device(usb + "/1-2/1-2:1.0/ttyUSB0", "usb-serial", "ftdi_sio");
  system.tty("ttyUSB0", usb + "/1-2/1-2:1.0/ttyUSB0");
  system.link("dev/serial/by-id/usb-FTDI_FT232R_A1-if00-port0", "../../ttyUSB0");
  // A CDC-ACM board: the tty's device is the interface itself.
  system.device(usb + "/1-10", "usb", "usb");
  system.file("sys/devices/" + usb + "/1-10/idVendor", "2e8a");
  system.file("sys/devices/" + usb + "/1-10/idProduct", "000a");
  system.device(usb + "/1-10/1-10:1.0", "usb", "cdc_acm");
  system.tty("ttyACM10", usb + "/1-10/1-10:1.0");
  system.tty("ttyACM2", usb + "/1-10/1-10:1.0");
  // A UART of the board, behind the serial core's own port devices (Linux 6.5 on).
  system.device("platform/serial8250", "platform", "serial8250");
  system.device("platform/serial8250/serial8250:0", "serial-base", "ctrl");
  system.device("platform/serial8250/serial8250:0/serial8250:0.0", "serial-base", "port");
  system.tty("ttyS0", "platform/serial8250/serial8250:0/serial8250:0.0", "4");
  // An 8250 port with no UART found, the virtual ttys, and a tty without a
  // node in /dev (the host's, seen from a container): not listed.
  system.device("platform/serial8250/serial8250:0/serial8250:0.1", "serial-base", "port");
  system.tty("ttyS1", "platform/serial8250/serial8250:0/serial8250:0.1", "0");
  system.file("sys/class/tty/tty0/dev", "4:0");
  system.file("sys/class/tty/ptmx/dev", "5:2");
  system.file("dev/tty0", "");
  system.tty("ttyS2", "platform/serial8250/serial8250:0/serial8250:0.0", "4");
  std::filesystem::remove(system.root() + "/dev/ttyS2");

  auto ports = platform::listSerialPortsIn(system.root());
  ASSERT_TRUE(ports) << platform::errorText(ports.error());
  std::vector<std::string> lines;
  for (const platform::SerialPortInfo& port : *ports) lines.push_back(portListLine(port));
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "/dev/ttyACM2  usb 2e8a:000a cdc_acm",
                       "/dev/ttyACM10  usb 2e8a:000a cdc_acm",
                       "/dev/ttyS0  platform serial8250",
                       "/dev/ttyUSB0  usb 0403:6001 ftdi_sio  "
                       "(/dev/serial/by-id/usb-FTDI_FT232R_A1-if00-port0)",
                   }));
}

TEST(ListSerialPorts, NoSysfsAndNoLinksIsNoPort) {
  FakeSystem system;
  std::filesystem::create_directories(system.root());
  auto ports = platform::listSerialPortsIn(system.root());
  ASSERT_TRUE(ports) << platform::errorText(ports.error());
  EXPECT_TRUE(ports->empty());
}
#endif

}  // namespace
}  // namespace sender
