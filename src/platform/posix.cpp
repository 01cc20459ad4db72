// SPDX-License-Identifier: Apache-2.0
// POSIX implementation of the platform interface: files, names, the
// process, its stop signals and its standard streams. The serial ports are
// in posix_serial.cpp.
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
#include "platform/posix_shared.h"

namespace platform {

using namespace posix;
namespace posix {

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

bool holdsNul(const std::string& name) {
  return name.find('\0') != std::string::npos;
}

}  // namespace posix

namespace {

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

}  // namespace

OpenPort posix::openPort;

void posix::putPortBack() {
  const int fd = openPort.fd.exchange(-1);
  if (fd < 0) return;
  // Bytes still queued would leave at the old speed: noise to the board.
  (void)::tcflush(fd, TCOFLUSH);
  (void)::tcsetattr(fd, TCSANOW, &openPort.settings);
  if (!openPort.exclusive) (void)::ioctl(fd, TIOCNXCL);
}

namespace {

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

}  // namespace

void posix::installStopHandlers() {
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

namespace {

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
