// SPDX-License-Identifier: Apache-2.0
// POSIX serial ports, for fwSealsend: the open that takes the port for this
// run alone and puts it back as it found it, reads and writes with time-outs,
// the modem lines, and the list of the machine's ports.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "platform/posix_shared.h"

namespace platform {

using namespace posix;

namespace {

// Waits for the descriptor to be ready for events until the deadline: the
// events that came, 0 when the time ran out.
Result<short> pollUntil(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd entry{fd, events, 0};
    int ready = ::poll(&entry, 1, static_cast<int>(std::max<long long>(0, left.count())));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return systemFailure(errno);
    return ready == 0 ? short{0} : entry.revents;
  }
}

// Whether the terminal is the one this program runs on: its controlling
// terminal, or the terminal of a standard stream.
bool isOwnTerminal(int fd) {
  // Linux tells a terminal's session only to the processes it controls.
  if (::tcgetsid(fd) >= 0) return true;
  struct stat port {};
  if (::fstat(fd, &port) != 0) return false;
  for (int standard = STDIN_FILENO; standard <= STDERR_FILENO; ++standard) {
    struct stat other {};
    if (::isatty(standard) && ::fstat(standard, &other) == 0 && S_ISCHR(other.st_mode) &&
        other.st_rdev == port.st_rdev) {
      return true;
    }
  }
  return false;
}

std::optional<std::string> firstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  return line;
}

std::optional<std::string> realPath(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return std::nullopt;
  std::string text = real;
  std::free(real);
  return text;
}

// A process's name for a message: what it calls itself, printable.
std::string processName(const std::string& pid) {
  std::string name = firstLine("/proc/" + pid + "/comm").value_or("");
  for (char& c : name) {
    if (c < 0x20 || c > 0x7e) c = '?';
  }
  return name.empty() ? "process " + pid : name + " (process " + pid + ")";
}

bool allDigits(const char* text) {
  if (*text == 0) return false;
  for (; *text; ++text) {
    if (*text < '0' || *text > '9') return false;
  }
  return true;
}

// Another process that has the device open, as fuser finds it: through the
// open files of each process in /proc, as far as this user may read them.
std::optional<std::string> otherHolder(dev_t device) {
  DIR* processes = ::opendir("/proc");
  if (processes == nullptr) return std::nullopt;
  const std::string self = std::to_string(::getpid());
  std::optional<std::string> found;
  while (!found) {
    const dirent* process = ::readdir(processes);
    if (process == nullptr) break;
    if (!allDigits(process->d_name) || process->d_name == self) continue;
    const std::string folder = std::string("/proc/") + process->d_name + "/fd";
    DIR* files = ::opendir(folder.c_str());
    if (files == nullptr) continue;  // another user's, or gone
    while (const dirent* file = ::readdir(files)) {
      struct stat st {};
      if (allDigits(file->d_name) && ::stat((folder + "/" + file->d_name).c_str(), &st) == 0 &&
          S_ISCHR(st.st_mode) && st.st_rdev == device) {
        found = processName(process->d_name);
        break;
      }
    }
    ::closedir(files);
  }
  ::closedir(processes);
  return found;
}

// A UUCP lock file of a live process for the device, as minicom writes them:
// LCK..NAME in /run/lock or /var/lock, NAME the device's name under /dev with
// '/' as '_' (LCK..ttyUSB0, LCK..pts_3); the holder's number in ASCII, or as
// a binary int in the oldest form.
std::optional<std::string> uucpLock(const std::string& port) {
  const std::optional<std::string> path = realPath(port);
  if (!path) return std::nullopt;
  std::string name = path->starts_with("/dev/") ? path->substr(5) : *path;
  std::replace(name.begin(), name.end(), '/', '_');
  for (const char* folder : {"/run/lock", "/var/lock"}) {
    const std::string lock = std::string(folder) + "/LCK.." + name;
    std::ifstream in(lock, std::ios::binary);
    if (!in) continue;
    char bytes[32] = {};
    in.read(bytes, sizeof bytes - 1);
    const std::streamsize size = in.gcount();
    long pid = 0;
    if (size == 4 && !std::isdigit(static_cast<unsigned char>(bytes[3])) && bytes[3] != ' ') {
      std::int32_t binary = 0;
      std::memcpy(&binary, bytes, 4);
      pid = binary;
    } else {
      pid = std::strtol(bytes, nullptr, 10);
    }
    if (pid <= 0 || pid == ::getpid()) continue;
    // A lock of a process that is gone is stale.
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) continue;
    return "locked by process " + std::to_string(pid) + " (" + lock + ")";
  }
  return std::nullopt;
}

std::unexpected<Error> busy(const std::string& who) {
  return std::unexpected(Error{ErrorKind::portBusy, "busy: " + who});
}

struct Rate {
  unsigned baud;
  speed_t code;
};
// B0 is no rate: it hangs the line up.
constexpr Rate kRates[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},         {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},
#if defined(B4000000)
    {460800, B460800},   {500000, B500000},   {576000, B576000},   {921600, B921600},
    {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000}, {2000000, B2000000},
    {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
#endif
};

}  // namespace

std::vector<unsigned> serialRates() {
  std::vector<unsigned> rates;
  for (const Rate& rate : kRates) rates.push_back(rate.baud);
  return rates;
}

Result<File> openSerialPort(const std::string& name, const SerialSettings& wanted) {
  const Rate* rate = std::find_if(std::begin(kRates), std::end(kRates),
                                  [&](const Rate& r) { return r.baud == wanted.baud; });
  if (rate == std::end(kRates)) {
    return std::unexpected(Error{ErrorKind::notSupported,
                                 "no termios rate of " + std::to_string(wanted.baud) + " baud"});
  }
  if (holdsNul(name)) return systemFailure(EINVAL);
  // Non-blocking: the open must not wait for a modem's carrier, and poll
  // gives the time-outs.
  int fd = ::open(name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0 && errno == EBUSY) return failure(ErrorKind::portBusy);  // TIOCEXCL of another's
  if (fd < 0) return systemFailure(errno);
  File port(fd);
  termios found{};
  if (!::isatty(fd) || ::tcgetattr(fd, &found) != 0) {
    return failure(ErrorKind::notSerialPort);
  }
  // The user's own terminal would be left to a board's bytes, and its
  // shell's input taken.
  if (isOwnTerminal(fd)) return failure(ErrorKind::isTerminal);
  // TIOCEXCL does not stop root; a lock on the device does, among senders.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return busy("another fwSealsend has the port open");
    return systemFailure(errno);
  }
  // Another program on the line would take the board's answers.
  struct stat device {};
  if (::fstat(fd, &device) == 0) {
    auto holder = otherHolder(device.st_rdev);
    if (holder) {
      // Another sender that lost the lock holds the port only until it sees
      // that: a holder counts when it still holds the port a moment later.
      pauseMs(100);
      holder = otherHolder(device.st_rdev);
    }
    if (holder) return busy(*holder + " has the port open");
  }
  if (auto lock = uucpLock(name)) return busy(*lock);

  int exclusive = 0;
  openPort.exclusive = ::ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive != 0;
  openPort.settings = found;
  installStopHandlers();
  openPort.fd.store(fd);
  termios settings = found;
  ::cfmakeraw(&settings);
  settings.c_cflag &= ~tcflag_t(CSTOPB | CRTSCTS | PARENB | CSIZE);
  settings.c_cflag |= CS8 | CLOCAL | CREAD;
  settings.c_iflag &= ~tcflag_t(IXON | IXOFF | IXANY);
  settings.c_cc[VMIN] = 0;
  settings.c_cc[VTIME] = 0;
  if (::cfsetispeed(&settings, rate->code) != 0 || ::cfsetospeed(&settings, rate->code) != 0 ||
      ::tcsetattr(fd, TCSANOW, &settings) != 0) {
    return systemFailure(errno);
  }
  (void)::ioctl(fd, TIOCEXCL);
  (void)::tcflush(fd, TCIFLUSH);
  return port;
}

Result<std::size_t> readSerial(File& port, std::span<std::uint8_t> buffer, unsigned timeoutMs) {
  if (!port.isOpen()) return failure(ErrorKind::alreadyClosed);
  const int fd = static_cast<int>(port.handle());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  bool hungUp = false;
  for (;;) {
    // Raw with VMIN and VTIME 0, a read with nothing there gives 0, not EOF.
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n > 0) return static_cast<std::size_t>(n);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      return systemFailure(errno);
    }
    if (hungUp) return failure(ErrorKind::lineHungUp);
    Result<short> events = pollUntil(fd, POLLIN, deadline);
    if (!events) return std::unexpected(events.error());
    if (*events == 0) return 0;
    hungUp = (*events & (POLLHUP | POLLERR)) != 0;
  }
}

Status writeSerial(File& port, std::span<const std::uint8_t> data, unsigned timeoutMs) {
  if (!port.isOpen()) return failure(ErrorKind::alreadyClosed);
  const int fd = static_cast<int>(port.handle());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n > 0) {
      data = data.subspan(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      return systemFailure(errno);
    }
    Result<short> events = pollUntil(fd, POLLOUT, deadline);
    if (!events) return std::unexpected(events.error());
    if (*events == 0)
      return std::unexpected(
          otherError("the line took nothing for " + std::to_string(timeoutMs / 1000) + " s"));
  }
  return {};
}

Status setModemLine(File& port, ModemLine line, bool asserted) {
  if (!port.isOpen()) return failure(ErrorKind::alreadyClosed);
  const int bits = line == ModemLine::dtr ? TIOCM_DTR : TIOCM_RTS;
  if (::ioctl(static_cast<int>(port.handle()), asserted ? TIOCMBIS : TIOCMBIC, &bits) == 0) {
    return {};
  }
  // A pty has no tiocmset: ENOTTY, EINVAL on older kernels, and the
  // kernel's own ENOIOCTLCMD (515) where a driver leaks it.
  if (errno == ENOTTY || errno == EINVAL || errno == 515) {
    return std::unexpected(Error{
        ErrorKind::notSupported,
        "the port has no " + std::string(modemLineName(line)) + " line (a pseudo-terminal?)"});
  }
  return systemFailure(errno);
}

Status flushSerialInput(File& port) {
  if (!port.isOpen()) return failure(ErrorKind::alreadyClosed);
  if (::tcflush(static_cast<int>(port.handle()), TCIFLUSH) != 0) return systemFailure(errno);
  return {};
}

void pauseMs(unsigned ms) {
  // Sleeps out the whole time, whatever signals come meanwhile.
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

namespace {

std::optional<std::string> linkTarget(const std::string& path) {
  char target[4096];
  const ssize_t length = ::readlink(path.c_str(), target, sizeof target);
  if (length < 0 || static_cast<std::size_t>(length) >= sizeof target) return std::nullopt;
  return std::string(target, static_cast<std::size_t>(length));
}

std::string lastName(std::string_view path) {
  return std::string(path.substr(path.find_last_of('/') + 1));
}

std::string parentOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
}

// A link's target as a path from the root, without "." and "..": the
// by-id links lead to ../../ttyUSB0.
std::string resolvedAgainst(const std::string& folder, const std::string& target) {
  std::vector<std::string> steps;
  const std::string whole = target.starts_with('/') ? target : folder + "/" + target;
  for (std::size_t at = 0; at <= whole.size();) {
    std::size_t end = std::min(whole.find('/', at), whole.size());
    const std::string step = whole.substr(at, end - at);
    if (step == "..") {
      if (!steps.empty()) steps.pop_back();
    } else if (!step.empty() && step != ".") {
      steps.push_back(step);
    }
    at = end + 1;
  }
  std::string path;
  for (const std::string& step : steps) path += "/" + step;
  return path.empty() ? "/" : path;
}

// ttyUSB2 before ttyUSB10: the trailing number counted as a number.
bool comesBefore(const std::string& a, const std::string& b) {
  auto split = [](const std::string& name) {
    std::size_t digits = name.size();
    while (digits > 0 && std::isdigit(static_cast<unsigned char>(name[digits - 1]))) --digits;
    return std::pair{name.substr(0, digits), name.substr(digits)};
  };
  const auto [headA, numberA] = split(a);
  const auto [headB, numberB] = split(b);
  if (headA != headB) return headA < headB;
  if (numberA.size() != numberB.size()) return numberA.size() < numberB.size();
  return numberA < numberB;
}

// What the port's device in sysfs tells: its bus, its driver, and a USB
// device's VID:PID from the first folder up its path that has them.
void describeDevice(SerialPortInfo& info, std::string device, const std::string& sysRoot) {
  auto subsystem = [](const std::string& folder) {
    return lastName(linkTarget(folder + "/subsystem").value_or(""));
  };
  // Since Linux 6.5 the serial core's own port device stands between the
  // tty and the device of the UART.
  while (subsystem(device) == "serial-base" && device.size() > sysRoot.size()) {
    device = parentOf(device);
  }
  info.bus = subsystem(device);
  if (auto driver = linkTarget(device + "/driver")) info.driver = lastName(*driver);
  for (std::string folder = device; folder.size() > sysRoot.size(); folder = parentOf(folder)) {
    auto vendor = firstLine(folder + "/idVendor"), product = firstLine(folder + "/idProduct");
    if (vendor && product) {
      info.bus = "usb";
      info.usbId = *vendor + ":" + *product;
      break;
    }
  }
}

}  // namespace

Result<std::vector<SerialPortInfo>> listSerialPortsIn(const std::string& root) {
  std::vector<SerialPortInfo> ports;
  const std::string ttys = root + "/sys/class/tty";
  Result<std::vector<std::string>> names = listFolder(ttys);
  // A system without sysfs (a container) may still have by-id links.
  if (!names && names.error().kind != ErrorKind::notFound) return std::unexpected(names.error());
  const std::string sysRoot = realPath(root + "/sys").value_or(root + "/sys");
  for (const std::string& name : names.value_or(std::vector<std::string>{})) {
    const std::string folder = ttys + "/" + name;
    // The virtual terminals, ptmx and the console have no device.
    std::optional<std::string> device = realPath(folder + "/device");
    if (!device) continue;
    // An 8250 port where the driver found no UART: type 0, PORT_UNKNOWN.
    if (firstLine(folder + "/type") == "0") continue;
    SerialPortInfo info;
    // sysfs writes a '/' in a device's name as '!'.
    info.name = "/dev/" + name;
    std::replace(info.name.begin(), info.name.end(), '!', '/');
    // A container sees the host's sysfs, but only the devices given to it.
    struct stat node {};
    if (::lstat((root + info.name).c_str(), &node) != 0) continue;
    describeDevice(info, *device, sysRoot);
    ports.push_back(std::move(info));
  }
  const std::string byId = "/dev/serial/by-id";
  for (const std::string& link : listFolder(root + byId).value_or(std::vector<std::string>{})) {
    std::optional<std::string> target = linkTarget(root + byId + "/" + link);
    if (!target) continue;
    const std::string leadsTo = resolvedAgainst(byId, *target);
    auto port = std::find_if(ports.begin(), ports.end(),
                             [&](const SerialPortInfo& p) { return p.name == leadsTo; });
    if (port == ports.end()) {
      port = ports.insert(ports.end(), SerialPortInfo{});
      port->name = leadsTo;
    }
    port->aliases.push_back(byId + "/" + link);
  }
  std::sort(ports.begin(), ports.end(), [](const SerialPortInfo& a, const SerialPortInfo& b) {
    return comesBefore(a.name, b.name);
  });
  for (SerialPortInfo& port : ports) std::sort(port.aliases.begin(), port.aliases.end());
  return ports;
}

Result<std::vector<SerialPortInfo>> listSerialPorts() {
  return listSerialPortsIn("");
}

}  // namespace platform
