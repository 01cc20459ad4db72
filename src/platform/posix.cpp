// SPDX-License-Identifier: Apache-2.0
// POSIX implementation of the platform interface.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace platform {
namespace {

// The system's text for the errno, with the kind of the few that callers
// tell apart.
Error errnoError(int code) {
  ErrorKind kind = ErrorKind::other;
  if (code == ENOENT) kind = ErrorKind::notFound;
  if (code == EISDIR) kind = ErrorKind::isDirectory;
  if (code == EFBIG) kind = ErrorKind::tooLarge;
  return {kind, std::strerror(code)};
}

std::unexpected<Error> failure(ErrorKind kind) {
  return std::unexpected(errorOf(kind));
}
std::unexpected<Error> systemFailure(int code) {
  return std::unexpected(errnoError(code));
}

// Puts the serial port back as its open found it (below, with the stop
// signals' handler).
void putPortBack();

bool holdsNul(const std::string& name) {
  return name.find('\0') != std::string::npos;
}

// Writes everything, continuing after partial writes; 0 or the errno.
int writeFully(int fd, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, bytes, std::min(size, kMaxIoRequest));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
}

}  // namespace

void initProcess() {
  // A closed standard descriptor would be handed to the next open file, and
  // the report line would then land in the upgrade file.
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF) (void)::open("/dev/null", O_RDWR);
  }
  // A reader that went away must not kill a run that is writing a file.
  ::signal(SIGPIPE, SIG_IGN);
  // Past a file size limit a write fails with EFBIG, which is reported like a
  // full disk, instead of the signal ending the run with no word.
  ::signal(SIGXFSZ, SIG_IGN);
}

void exitProcess(int status) {
  putPortBack();
  std::exit(status);
}

std::vector<std::string> commandLineArguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

Result<std::vector<std::string>> expandWildcards(const std::string& word) {
  return std::vector<std::string>{word};
}

// Failures on the standard streams are not detected, by design.
void writeStdout(std::string_view text) {
  (void)writeFully(STDOUT_FILENO, text.data(), text.size());
}
void writeStderr(std::string_view text) {
  (void)writeFully(STDERR_FILENO, text.data(), text.size());
}

Result<File> openForReading(const std::string& name) {
  if (holdsNul(name)) return failure(ErrorKind::invalidName);
  int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return systemFailure(errno);
  return File(fd);
}

Result<File> openRegularForReading(const std::string& name) {
  if (holdsNul(name)) return failure(ErrorKind::invalidName);
  auto refuse = [](const struct stat& st) -> Result<File> {
    return failure(S_ISDIR(st.st_mode) ? ErrorKind::isDirectory : ErrorKind::notRegularFile);
  };
  // Looked at before the open, since opening a device can have effects of
  // its own; and again after it, on what was opened.
  struct stat st {};
  if (::stat(name.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return refuse(st);
  int fd = ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return systemFailure(errno);
  File file(fd);
  if (::fstat(fd, &st) != 0) return systemFailure(errno);
  if (!S_ISREG(st.st_mode)) return refuse(st);
  (void)::fcntl(fd, F_SETFL, 0);
  return file;
}

Result<File> reopenForReading(File& file, const std::string& name) {
  if (!file.isOpen()) return failure(ErrorKind::alreadyClosed);
  struct stat first {};
  if (::fstat(static_cast<int>(file.handle()), &first) != 0) {
    return systemFailure(errno);
  }
  Result<File> again = openRegularForReading(name);
  if (!again) return again;
  struct stat second {};
  if (::fstat(static_cast<int>(again->handle()), &second) != 0) {
    return systemFailure(errno);
  }
  if (first.st_dev != second.st_dev || first.st_ino != second.st_ino) {
    return failure(ErrorKind::leadsElsewhere);
  }
  return again;
}

Result<File> openForWriting(const std::string& name) {
  if (holdsNul(name)) return failure(ErrorKind::invalidName);
  // O_NONBLOCK: a FIFO at the name fails at once instead of waiting for a reader.
  int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (errno == EISDIR) return failure(ErrorKind::isDirectory);
    if (errno == ELOOP) return failure(ErrorKind::isSymbolicLink);
    return systemFailure(errno);
  }
  File file(fd);
  (void)::fcntl(fd, F_SETFL, 0);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return failure(ErrorKind::heldByAnotherRun);
    return systemFailure(errno);
  }
  return file;
}

Result<File> createNewFile(const std::string& name) {
  if (holdsNul(name)) return failure(ErrorKind::invalidName);
  int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return systemFailure(errno);
  File file(fd);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return systemFailure(errno);
  return file;
}

Result<File> createUnnamedFile(const std::string& folder) {
  if (holdsNul(folder)) return failure(ErrorKind::invalidName);
#if defined(__linux__) && defined(O_TMPFILE)
  // linkFile names it through /proc, which a container may lack.
  if (::access("/proc/self/fd", X_OK) != 0) return systemFailure(errno);
  int fd = ::open(folder.empty() ? "." : folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
  if (fd < 0) return systemFailure(errno);
  File file(fd);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return systemFailure(errno);
  return file;
#else
  (void)folder;
  return failure(ErrorKind::notSupported);
#endif
}

Status linkFile(File& file, const std::string& name) {
  if (!file.isOpen()) return failure(ErrorKind::alreadyClosed);
  if (holdsNul(name)) return failure(ErrorKind::invalidName);
  // AT_EMPTY_PATH would need a privilege; the /proc link does not.
  const std::string path = "/proc/self/fd/" + std::to_string(file.handle());
  if (::linkat(AT_FDCWD, path.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) != 0) {
    return systemFailure(errno);
  }
  return {};
}

Result<std::vector<std::string>> listFolder(const std::string& folder) {
  if (holdsNul(folder)) return failure(ErrorKind::invalidName);
  DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
  if (!dir) return systemFailure(errno);
  std::vector<std::string> names;
  while (const struct dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  ::closedir(dir);
  return names;
}

Result<bool> removeAbandoned(const std::string& name) {
  if (holdsNul(name)) return failure(ErrorKind::invalidName);
  // Looked at before the open, since opening a device can have effects of its own.
  struct stat first {};
  if (::lstat(name.c_str(), &first) != 0 || !S_ISREG(first.st_mode)) return false;
  int fd = ::open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? Result<bool>(false) : systemFailure(errno);
  File file(fd);
  struct stat opened {
  }, named{};
  if (::fstat(fd, &opened) != 0) return systemFailure(errno);
  if (!S_ISREG(opened.st_mode) || opened.st_nlink != 1) return false;
  // A living run holds its claim until its file has OUT's name.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return false;
  if (::lstat(name.c_str(), &named) != 0 || named.st_dev != opened.st_dev ||
      named.st_ino != opened.st_ino) {
    return false;
  }
  if (::unlink(name.c_str()) != 0) return systemFailure(errno);
  return true;
}

namespace {

// The one file that a stop signal cleans up after. The handler reads it
// while the run may be changing it, so the name is set before the action.
struct InterruptCleanup {
  std::atomic<int> fd{-1};
  std::atomic<OnInterrupt> action{OnInterrupt::keep};
  char name[4096] = {};
};
InterruptCleanup interruptCleanup;
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// The serial port open now, and its settings as the open found them. The
// settings are stored before the descriptor, which the first to put the
// port back takes, a signal handler or the run.
struct OpenPort {
  std::atomic<int> fd{-1};
  termios settings{};
  bool exclusive = false;
};
OpenPort openPort;

void putPortBack() {
  const int fd = openPort.fd.exchange(-1);
  if (fd < 0) return;
  // Bytes still queued would leave at the old speed: noise to the board.
  (void)::tcflush(fd, TCOFLUSH);
  (void)::tcsetattr(fd, TCSANOW, &openPort.settings);
  if (!openPort.exclusive) (void)::ioctl(fd, TIOCNXCL);
}

// What a stop signal writes to standard error, set by setStopNotice while
// the stop signals are blocked.
struct StopNotice {
  char text[1024] = {};
  std::size_t size = 0;
};
StopNotice stopNotice;

extern "C" void cleanUpAndStop(int signal) {
  const int saved = errno;
  const int fd = interruptCleanup.fd.load();
  switch (interruptCleanup.action.load()) {
    case OnInterrupt::cutToPosition:
      if (off_t at = ::lseek(fd, 0, SEEK_CUR); at >= 0) (void)::ftruncate(fd, at);
      break;
    case OnInterrupt::remove:
      (void)::unlink(interruptCleanup.name);
      break;
    case OnInterrupt::keep:
      break;
  }
  putPortBack();
  if (stopNotice.size > 0) (void)!::write(STDERR_FILENO, stopNotice.text, stopNotice.size);
  // Ends the run as the signal would have, with the status that says so.
  ::signal(signal, SIG_DFL);
  ::raise(signal);
  errno = saved;
}

void installStopHandlers() {
  static const bool installed = [] {
    for (int signal : kStopSignals) {
      struct sigaction old {};
      // A signal that the caller ignores (nohup) stays ignored.
      if (::sigaction(signal, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
      struct sigaction action {};
      action.sa_handler = cleanUpAndStop;
      sigemptyset(&action.sa_mask);
      for (int other : kStopSignals) sigaddset(&action.sa_mask, other);
      (void)::sigaction(signal, &action, nullptr);
    }
    return true;
  }();
  (void)installed;
}

void forgetOnInterrupt(int fd) {
  if (interruptCleanup.fd.load() == fd) {
    interruptCleanup.action.store(OnInterrupt::keep);
    interruptCleanup.fd.store(-1);
  }
}

}  // namespace

void setOnInterrupt(File& file, const std::string& name, OnInterrupt what) {
  if (!file.isOpen()) return;
  interruptCleanup.action.store(OnInterrupt::keep);
  if (what == OnInterrupt::keep) {
    interruptCleanup.fd.store(-1);
    return;
  }
  if (what == OnInterrupt::remove) {
    if (holdsNul(name) || name.size() >= sizeof interruptCleanup.name) return;
    std::memcpy(interruptCleanup.name, name.c_str(), name.size() + 1);
  }
  installStopHandlers();
  interruptCleanup.fd.store(static_cast<int>(file.handle()));
  interruptCleanup.action.store(what);
}

Result<File> duplicateStandardOutput() {
  int fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (fd < 0) return systemFailure(errno);
  return File(fd);
}

std::string_view pathSeparators() {
  return "/";
}

Status setFileLength(File& file, std::uint64_t length) {
  if (!file.isOpen()) return failure(ErrorKind::alreadyClosed);
  if (::ftruncate(static_cast<int>(file.handle()), static_cast<off_t>(length)) != 0) {
    return systemFailure(errno);
  }
  return {};
}

Status cutFileAtPosition(File& file) {
  if (!file.isOpen()) return failure(ErrorKind::alreadyClosed);
  const int fd = static_cast<int>(file.handle());
  const off_t at = ::lseek(fd, 0, SEEK_CUR);
  if (at < 0 || ::ftruncate(fd, at) != 0) return systemFailure(errno);
  return {};
}

Status reserveFileSpace(File& file, std::uint64_t length) {
  if (!file.isOpen()) return failure(ErrorKind::alreadyClosed);
#if defined(__linux__)
  // FALLOC_FL_KEEP_SIZE: the length stays what the writes make it.
  if (::fallocate(static_cast<int>(file.handle()), FALLOC_FL_KEEP_SIZE, 0,
                  static_cast<off_t>(length)) != 0) {
    return systemFailure(errno);
  }
  return {};
#else
  (void)length;
  return failure(ErrorKind::notSupported);
#endif
}

Result<std::size_t> readSome(File& file, std::span<std::uint8_t> buffer) {
  if (!file.isOpen()) return failure(ErrorKind::alreadyClosed);
  for (;;) {
    ssize_t n = ::read(static_cast<int>(file.handle()), buffer.data(),
                       std::min(buffer.size(), kMaxIoRequest));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EPIPE) return 0;
    return systemFailure(errno);
  }
}

Result<std::size_t> readAt(File& file, std::uint64_t offset, std::span<std::uint8_t> buffer) {
  if (!file.isOpen()) return failure(ErrorKind::alreadyClosed);
  for (;;) {
    ssize_t n = ::pread(static_cast<int>(file.handle()), buffer.data(),
                        std::min(buffer.size(), kMaxIoRequest), static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    return systemFailure(errno);
  }
}

Result<std::size_t> readAtUnshared(File& file, std::uint64_t offset,
                                   std::span<std::uint8_t> buffer) {
  return readAt(file, offset, buffer);
}

Result<std::size_t> writeSome(File& file, std::span<const std::uint8_t> data) {
  if (!file.isOpen()) return failure(ErrorKind::alreadyClosed);
  for (;;) {
    ssize_t n =
        ::write(static_cast<int>(file.handle()), data.data(), std::min(data.size(), kMaxIoRequest));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    return systemFailure(errno);
  }
}

Status closeFile(File& file) {
  if (!file.open_) return failure(ErrorKind::alreadyClosed);
  file.open_ = false;
  forgetOnInterrupt(static_cast<int>(file.handle_));
  if (openPort.fd.load() == static_cast<int>(file.handle_)) putPortBack();
  // The descriptor is gone after close whatever it returns, so no retry.
  if (::close(static_cast<int>(file.handle_)) != 0 && errno != EINTR) {
    return systemFailure(errno);
  }
  return {};
}

namespace {

FileInfo infoFromStat(const struct stat& st) {
  FileInfo info;
  if (S_ISREG(st.st_mode)) {
    info.kind = FileKind::regular;
  } else if (S_ISDIR(st.st_mode)) {
    info.kind = FileKind::directory;
  } else if (S_ISLNK(st.st_mode)) {
    info.kind = FileKind::symlink;
  } else {
    info.kind = FileKind::other;
  }
  info.identity = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  info.links = static_cast<std::uint32_t>(st.st_nlink);
  info.size = static_cast<std::uint64_t>(st.st_size);
  return info;
}

}  // namespace

Result<FileInfo> fileInfo(File& file) {
  if (!file.isOpen()) return failure(ErrorKind::alreadyClosed);
  struct stat st {};
  if (::fstat(static_cast<int>(file.handle()), &st) != 0) {
    return systemFailure(errno);
  }
  return infoFromStat(st);
}

Result<FileInfo> nameInfo(const std::string& name) {
  if (holdsNul(name)) return failure(ErrorKind::invalidName);
  struct stat st {};
  if (::lstat(name.c_str(), &st) != 0) {
    if (errno == ENOENT) return FileInfo{};
    return systemFailure(errno);
  }
  FileInfo info = infoFromStat(st);
  struct stat target {};
  if (info.kind == FileKind::symlink && ::stat(name.c_str(), &target) == 0) {
    info.hasTarget = true;
    const FileInfo followed = infoFromStat(target);
    info.target = followed.identity;
    info.targetKind = followed.kind;
  }
  return info;
}

Status removeName(const std::string& name) {
  if (holdsNul(name)) return failure(ErrorKind::invalidName);
  if (::unlink(name.c_str()) != 0 && errno != ENOENT) return systemFailure(errno);
  return {};
}

Status renameReplacing(const std::string& from, const std::string& to) {
  if (holdsNul(from) || holdsNul(to)) return failure(ErrorKind::invalidName);
  if (::rename(from.c_str(), to.c_str()) != 0) return systemFailure(errno);
  return {};
}

Status checkOutputName(const std::string& name) {
  if (holdsNul(name)) return failure(ErrorKind::invalidName);
  // POSIX creates every name as given, but nothing of ours belongs among the
  // devices: /dev/stdout and its kind are links there that a rename would
  // replace. The device folder's own file system counts wherever it is
  // mounted; those mounted below it (/dev/shm) are ordinary folders.
  const std::size_t slash = name.find_last_of('/');
  const std::string folder = slash == std::string::npos ? "." : name.substr(0, slash + 1);
  struct stat devices {
  }, root{}, there{};
  if (::stat("/dev", &devices) != 0 || ::stat("/", &root) != 0 ||
      ::stat(folder.c_str(), &there) != 0 || there.st_dev != devices.st_dev) {
    return {};
  }
  bool refused = devices.st_dev != root.st_dev;
  if (!refused) {
    // /dev is a folder of the root file system: only it and what is below it.
    if (char* real = ::realpath(folder.c_str(), nullptr)) {
      const std::string_view path(real);
      refused = path == "/dev" || path.starts_with("/dev/");
      std::free(real);
    }
  }
  if (refused) return failure(ErrorKind::deviceFolder);
  return {};
}

PageBuffer::PageBuffer(std::size_t size) {
  void* pages = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (pages != MAP_FAILED) {
    data_ = static_cast<std::uint8_t*>(pages);
    size_ = size;
  }
}

PageBuffer::~PageBuffer() {
  if (data_) ::munmap(data_, size_);
}

std::uint32_t processId() {
  return static_cast<std::uint32_t>(::getpid());
}

bool processRunning(std::uint32_t id) {
  if (id == 0 || id > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) return false;
  return ::kill(static_cast<pid_t>(id), 0) == 0 || errno == EPERM;
}

namespace {

// The CPU quota of this process's cgroup (v2) and of the groups above it, in
// whole CPUs rounded up; 0 when none is set.
unsigned cgroupCpuLimit() {
  std::ifstream groups("/proc/self/cgroup");
  std::string line, path;
  while (std::getline(groups, line)) {
    if (line.rfind("0::", 0) == 0) path = line.substr(3);
  }
  unsigned limit = 0;
  for (;;) {
    std::ifstream max("/sys/fs/cgroup" + path + "/cpu.max");
    std::string quota;
    unsigned long long period = 0;
    if (max >> quota >> period && quota != "max" && period != 0) {
      const unsigned long long cpus = (std::stoull(quota) + period - 1) / period;
      if (cpus != 0 && (limit == 0 || cpus < limit)) limit = static_cast<unsigned>(cpus);
    }
    if (path.empty() || path == "/") break;
    path.erase(path.rfind('/'));
  }
  return limit;
}

}  // namespace

unsigned usableCpuCount() {
  unsigned count = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) count = static_cast<unsigned>(CPU_COUNT(&set));
  if (count == 0) count = static_cast<unsigned>(std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN)));
  try {
    if (unsigned limit = cgroupCpuLimit(); limit != 0) count = std::min(count, limit);
  } catch (const std::exception&) {
    // An unreadable quota is no quota.
  }
  return std::max(1u, count);
}

Error fileNotFound() {
  return errnoError(ENOENT);
}

// ---- Serial ports, for fwSealsend ----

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

void setStopNotice(std::string_view notice) {
  sigset_t stops, before;
  sigemptyset(&stops);
  for (int signal : kStopSignals) sigaddset(&stops, signal);
  (void)::sigprocmask(SIG_BLOCK, &stops, &before);
  stopNotice.size = std::min(notice.size(), sizeof stopNotice.text);
  std::memcpy(stopNotice.text, notice.data(), stopNotice.size);
  (void)::sigprocmask(SIG_SETMASK, &before, nullptr);
  installStopHandlers();
}

bool standardErrorIsTerminal() {
  return ::isatty(STDERR_FILENO) == 1;
}

unsigned standardErrorColumns() {
  winsize size{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

}  // namespace platform
