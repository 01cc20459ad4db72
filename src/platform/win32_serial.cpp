// SPDX-License-Identifier: Apache-2.0
// Windows serial ports, for fwSealsend, on kernel32 alone: the open that
// takes the port for this run alone and puts it back as it found it,
// overlapped reads and writes with time-outs, the modem lines, another
// program that holds the port's Unix device under Wine, and the list of
// COM ports.
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <cwctype>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "platform/text.h"
#include "platform/win32_shared.h"

namespace platform {

using namespace win32;

namespace {

// A whole file of the Unix side, as Wine shows it through the drive of the
// Unix root; none if it cannot be read.
std::optional<std::string> readWholeFile(const std::wstring& name) {
  HANDLE handle = CreateFileW(name.c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return std::nullopt;
  std::string text;
  char buffer[4096];
  DWORD got = 0;
  while (text.size() < (std::size_t{1} << 20) &&
         ReadFile(handle, buffer, sizeof buffer, &got, nullptr) && got > 0) {
    text.append(buffer, got);
  }
  CloseHandle(handle);
  return text;
}

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at < line.size()) {
    std::size_t start = line.find_first_not_of(" \t\r\n", at);
    if (start == std::string_view::npos) break;
    std::size_t end = std::min(line.find_first_of(" \t\r\n", start), line.size());
    out.push_back(line.substr(start, end - start));
    at = end;
  }
  return out;
}

std::optional<std::uint64_t> number(std::string_view text, unsigned base = 10) {
  if (text.empty() || text.size() > 16) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    const unsigned digit = c >= '0' && c <= '9'   ? unsigned(c - '0')
                           : c >= 'a' && c <= 'f' ? unsigned(c - 'a' + 10)
                           : c >= 'A' && c <= 'F' ? unsigned(c - 'A' + 10)
                                                  : 99u;
    if (digit >= base) return std::nullopt;
    value = value * base + digit;
  }
  return value;
}

// The program of a Unix process that runs now, as its name in /proc; none if
// no such process runs.
std::optional<std::string> unixProcess(const std::wstring& root, std::uint64_t pid) {
  const std::wstring folder = root + L"\\proc\\" + std::to_wstring(pid);
  const DWORD attributes = GetFileAttributesW(folder.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    return std::nullopt;
  }
  std::string name = readWholeFile(folder + L"\\comm").value_or("");
  while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
  return name.empty() ? "a program" : name;
}

std::string holderText(const std::string& program, std::uint64_t pid) {
  return "busy: " + program + " (process " + std::to_string(pid) + ") has the port open";
}

// A UUCP lock file (HDB: the holder's PID in ASCII; older ones a binary int)
// of a process that runs.
std::optional<std::string> lockFileHolder(const std::wstring& root, const std::string& lockName) {
  for (const wchar_t* folder : {L"\\run\\lock\\", L"\\var\\lock\\"}) {
    std::optional<std::wstring> name = wideName(lockName);
    if (!name) return std::nullopt;
    std::optional<std::string> text = readWholeFile(root + folder + *name);
    if (!text) continue;
    std::vector<std::string_view> words = fields(*text);
    std::optional<std::uint64_t> pid;
    if (words.size() == 1) pid = number(words[0]);
    if (!pid && text->size() == 4) {
      pid = 0;
      for (std::size_t i = 4; i-- > 0;) *pid = (*pid << 8) | static_cast<unsigned char>((*text)[i]);
    }
    if (!pid || *pid == 0) continue;
    if (std::optional<std::string> program = unixProcess(root, *pid)) {
      return holderText(*program, *pid);
    }
  }
  return std::nullopt;
}

// Mount points in /proc/self/mountinfo write a space and a few others in
// octal.
std::string unescapedMountPoint(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size() && number(text.substr(i + 1, 3), 8)) {
      out += static_cast<char>(*number(text.substr(i + 1, 3), 8));
      i += 3;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The device number (major, minor) of the file system that holds the path:
// that of its longest mount point.
std::optional<std::pair<std::uint64_t, std::uint64_t>> fileSystemOf(const std::wstring& root,
                                                                    const std::string& path) {
  std::optional<std::string> table = readWholeFile(root + L"\\proc\\self\\mountinfo");
  if (!table) return std::nullopt;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> found;
  std::size_t longest = 0;
  std::string_view rest = *table;
  while (!rest.empty()) {
    std::size_t end = std::min(rest.find('\n'), rest.size());
    std::vector<std::string_view> words = fields(rest.substr(0, end));
    rest.remove_prefix(std::min(end + 1, rest.size()));
    if (words.size() < 5) continue;
    const std::string point = unescapedMountPoint(words[4]);
    const bool within =
        point == "/" || path == point ||
        (path.starts_with(point) && path.size() > point.size() && path[point.size()] == '/');
    if (!within || (found && point.size() < longest)) continue;
    std::size_t colon = words[2].find(':');
    auto major = number(words[2].substr(0, colon));
    auto minor =
        colon == std::string_view::npos ? std::nullopt : number(words[2].substr(colon + 1));
    if (!major || !minor) continue;
    found = std::pair{*major, *minor};
    longest = point.size();
  }
  return found;
}

// A flock or a record lock on the device, as /proc/locks lists them: by the
// file system's device number, in hex, and the inode.
std::optional<std::string> deviceLockHolder(HANDLE port, const std::wstring& root,
                                            const std::string& path) {
  FILE_ID_INFO id{};
  if (!GetFileInformationByHandleEx(port, FileIdInfo, &id, sizeof id)) return std::nullopt;
  std::uint64_t inode = 0;
  std::memcpy(&inode, id.FileId.Identifier, sizeof inode);
  std::optional<std::pair<std::uint64_t, std::uint64_t>> device = fileSystemOf(root, path);
  std::optional<std::string> locks = readWholeFile(root + L"\\proc\\locks");
  if (!device || !locks) return std::nullopt;
  std::string_view rest = *locks;
  while (!rest.empty()) {
    std::size_t end = std::min(rest.find('\n'), rest.size());
    std::vector<std::string_view> words = fields(rest.substr(0, end));
    rest.remove_prefix(std::min(end + 1, rest.size()));
    // "1: FLOCK ADVISORY WRITE 4242 00:1e:3 0 EOF"; a lock that waits has "->".
    if (words.size() < 6 || words[1] == "->") continue;
    std::string_view place = words[5];
    std::size_t first = place.find(':'), second = place.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    auto major = number(place.substr(0, first), 16);
    auto minor = number(place.substr(first + 1, second - first - 1), 16);
    auto node = number(place.substr(second + 1));
    auto pid = number(words[4]);
    if (!major || !minor || !node || !pid || std::pair{*major, *minor} != *device ||
        *node != inode) {
      continue;
    }
    if (std::optional<std::string> program = unixProcess(root, *pid)) {
      return holderText(*program, *pid);
    }
  }
  return std::nullopt;
}

// Under Wine a COM port is a Unix device, which Wine lets any number of
// programs open. A native program that holds it is seen where it says so: a
// UUCP lock file in /run/lock or /var/lock (minicom's: LCK.. and the path
// under /dev with its slashes as _; the FHS's: LCK.. and the last name), or
// a flock or record lock on the device (picocom, the POSIX sender), each of
// a process that runs. The open port's final path is the Unix device on the
// drive of the Unix root.
std::optional<std::string> nativeHolder(HANDLE port) {
  if (!runningUnderWine()) return std::nullopt;
  wchar_t final[1024];
  DWORD length = GetFinalPathNameByHandleW(port, final, 1024, FILE_NAME_NORMALIZED);
  if (length == 0 || length >= 1024) return std::nullopt;
  std::wstring path(final, length);
  if (path.starts_with(L"\\\\?\\")) path.erase(0, 4);
  if (path.size() < 3 || path[1] != L':' || path[2] != L'\\') return std::nullopt;
  const std::wstring root = path.substr(0, 2);
  std::string unixPath = narrow(path.c_str() + 2, path.size() - 2);
  std::replace(unixPath.begin(), unixPath.end(), '\\', '/');
  if (!unixPath.starts_with("/dev/")) return std::nullopt;
  std::string underDev = unixPath.substr(5);
  std::replace(underDev.begin(), underDev.end(), '/', '_');
  const std::string lastName = unixPath.substr(unixPath.find_last_of('/') + 1);
  if (auto holder = lockFileHolder(root, "LCK.." + underDev)) return holder;
  if (lastName != underDev) {
    if (auto holder = lockFileHolder(root, "LCK.." + lastName)) return holder;
  }
  return deviceLockHolder(port, root, unixPath);
}

// The bytes that have arrived and wait to be read; 0 when the port cannot
// tell, such as a line that hung up.
DWORD bytesWaiting(HANDLE handle) {
  DWORD errors = 0;
  COMSTAT status{};
  return ClearCommError(handle, &errors, &status) ? status.cbInQue : 0;
}

// Under the record's lock, so that none is set after a console event put
// the port back: 0, or the system's code.
DWORD applyTimeouts(HANDLE handle, COMMTIMEOUTS timeouts) {
  PortRecord& record = portRecord();
  EnterCriticalSection(&record.lock);
  const DWORD code = SetCommTimeouts(handle, &timeouts) ? 0 : GetLastError();
  LeaveCriticalSection(&record.lock);
  return code;
}

Result<HANDLE> eventOf(HANDLE handle) {
  PortRecord& record = portRecord();
  EnterCriticalSection(&record.lock);
  HANDLE event = record.handle == handle ? record.event : nullptr;
  LeaveCriticalSection(&record.lock);
  if (!event) return std::unexpected(otherError("not an open serial port"));
  return event;
}

struct IoOutcome {
  DWORD moved = 0;
  DWORD error = 0;  // 0, or the system's code
};

// Waits for an overlapped request that `started` gave (its result, and the
// code of a failed start); one that outlives its own time-out by far is
// cancelled, since an unfinished request must not outlive its buffer.
IoOutcome awaitIo(HANDLE handle, OVERLAPPED& io, BOOL started, DWORD code, DWORD limitMs) {
  if (!started && code != ERROR_IO_PENDING) return {0, code};
  if (!started && WaitForSingleObject(io.hEvent, limitMs) == WAIT_TIMEOUT) {
    (void)CancelIoEx(handle, &io);
  }
  IoOutcome outcome;
  if (!GetOverlappedResult(handle, &io, &outcome.moved, TRUE)) outcome.error = GetLastError();
  return outcome;
}

constexpr DWORD kGraceMs = 5000;

// One read that ends when the buffer is full or the time is up: how much
// came, or the system's code of a failure. Windows' "what is there at once"
// time-outs (MAXDWORD with or without totals) never end an overlapped read
// under Wine, so every read has a total time-out.
IoOutcome readWithin(HANDLE handle, HANDLE event, std::span<std::uint8_t> buffer, DWORD timeoutMs) {
  COMMTIMEOUTS timeouts{};
  timeouts.ReadTotalTimeoutConstant = std::max<DWORD>(1, timeoutMs);
  if (DWORD code = applyTimeouts(handle, timeouts)) return {0, code};
  OVERLAPPED io{};
  io.hEvent = event;
  DWORD request = static_cast<DWORD>(std::min(buffer.size(), kMaxIoRequest));
  BOOL started = ReadFile(handle, buffer.data(), request, nullptr, &io);
  IoOutcome outcome = awaitIo(handle, io, started, started ? 0 : GetLastError(),
                              timeouts.ReadTotalTimeoutConstant + kGraceMs);
  // A time-out is no failure: what came, possibly nothing.
  if (outcome.error == ERROR_TIMEOUT || outcome.error == ERROR_OPERATION_ABORTED) outcome.error = 0;
  return outcome;
}

}  // namespace

std::vector<unsigned> serialRates() {
  return {};
}

namespace {

// The port's device, opened for this process alone: \\.\COMn, which
// reaches COM10 and above too and names no file.
Result<HANDLE> openPortDevice(const std::string& name) {
  std::optional<std::wstring> wide = wideName(name);
  if (!wide) return failure(ErrorKind::invalidName);
  const std::wstring prefix = L"\\\\.\\";
  const std::wstring device = wide->starts_with(prefix) ? *wide : prefix + *wide;
  // Windows opens a COM port once at a time, but Wine does not keep to it
  // for a port that is a Unix device; so senders also hold a named mutex,
  // for the rest of the process.
  std::wstring lockName = L"fwSealsend port ";
  for (wchar_t c : device.substr(prefix.size())) lockName += static_cast<wchar_t>(towupper(c));
  HANDLE lock = CreateMutexW(nullptr, FALSE, lockName.c_str());
  if (lock != nullptr && GetLastError() == ERROR_ALREADY_EXISTS) {
    CloseHandle(lock);
    return failure(ErrorKind::portBusy);
  }
  // Overlapped: a synchronous read of a line that hung up spins in Wine
  // until its time-out, where an overlapped one ends at once.
  HANDLE handle = CreateFileW(device.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  if (handle != INVALID_HANDLE_VALUE) return handle;
  // A COM port is opened by one program at a time: in use, not missing.
  // Wine gives a lock violation for EBUSY, a device that a native program
  // holds with TIOCEXCL (which does not stop root).
  const DWORD error = GetLastError();
  if (error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION ||
      error == ERROR_LOCK_VIOLATION) {
    return failure(ErrorKind::portBusy);
  }
  return systemFailure(error);
}

// Recorded before the port changes, so that a console event from here on
// puts it back; false when another port already is.
bool recordPort(HANDLE handle, HANDLE event, const DCB& found, const COMMTIMEOUTS& timeouts) {
  PortRecord& record = portRecord();
  EnterCriticalSection(&record.lock);
  const bool free = record.handle == INVALID_HANDLE_VALUE;
  if (free) {
    record.handle = handle;
    record.event = event;
    record.settings = found;
    record.timeouts = timeouts;
  }
  LeaveCriticalSection(&record.lock);
  return free;
}

// 8N1 at the rate, binary, without flow control; DTR and RTS on, as boards
// behind USB adapters expect, but not as flow control.
DCB rawSettings(const DCB& found, unsigned baud) {
  DCB settings = found;
  settings.BaudRate = baud;
  settings.ByteSize = 8;
  settings.Parity = NOPARITY;
  settings.StopBits = ONESTOPBIT;
  settings.fBinary = TRUE;
  settings.fParity = FALSE;
  settings.fOutxCtsFlow = FALSE;
  settings.fOutxDsrFlow = FALSE;
  settings.fDsrSensitivity = FALSE;
  settings.fOutX = FALSE;
  settings.fInX = FALSE;
  settings.fErrorChar = FALSE;
  settings.fNull = FALSE;
  settings.fAbortOnError = FALSE;
  settings.fDtrControl = DTR_CONTROL_ENABLE;
  settings.fRtsControl = RTS_CONTROL_ENABLE;
  return settings;
}

Status applySettings(HANDLE handle, DCB settings) {
  PortRecord& record = portRecord();
  EnterCriticalSection(&record.lock);
  const bool set = SetCommState(handle, &settings);
  const DWORD code = GetLastError();
  LeaveCriticalSection(&record.lock);
  if (!set) return systemFailure(code);
  // Wine keeps a pty's old rate for one that termios has no constant for,
  // and says so only when asked; a rate within a UART's tolerance is taken.
  DCB now{};
  now.DCBlength = sizeof now;
  const std::uint64_t wanted = settings.BaudRate;
  if (GetCommState(handle, &now) && (std::uint64_t{now.BaudRate} * 100 < wanted * 97 ||
                                     std::uint64_t{now.BaudRate} * 100 > wanted * 103)) {
    return std::unexpected(Error{ErrorKind::notSupported,
                                 "the port does not take " + std::to_string(wanted) +
                                     " baud (it is at " + std::to_string(now.BaudRate) + ")"});
  }
  return {};
}

}  // namespace

Result<File> openSerialPort(const std::string& name, const SerialSettings& wanted) {
  Result<HANDLE> opened = openPortDevice(name);
  if (!opened) return std::unexpected(opened.error());
  const HANDLE handle = *opened;
  File port(reinterpret_cast<std::intptr_t>(handle));
  DCB found{};
  found.DCBlength = sizeof found;
  COMMTIMEOUTS foundTimeouts{};
  if (GetFileType(handle) != FILE_TYPE_CHAR || !GetCommState(handle, &found) ||
      !GetCommTimeouts(handle, &foundTimeouts)) {
    return failure(ErrorKind::notSerialPort);
  }
  if (std::optional<std::string> holder = nativeHolder(handle)) {
    return std::unexpected(Error{ErrorKind::portBusy, *holder});
  }
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!event) return lastErrorFailure();
  if (!recordPort(handle, event, found, foundTimeouts)) {
    CloseHandle(event);
    return std::unexpected(otherError("another serial port is open in this run"));
  }
  if (auto set = applySettings(handle, rawSettings(found, wanted.baud)); !set) {
    return std::unexpected(set.error());
  }
  (void)PurgeComm(handle, PURGE_RXCLEAR | PURGE_RXABORT);
  return port;
}

Result<std::size_t> readSerial(File& port, std::span<std::uint8_t> buffer, unsigned timeoutMs) {
  if (!port.isOpen()) return failure(ErrorKind::alreadyClosed);
  if (buffer.empty()) return 0;
  HANDLE handle = nativeHandle(port);
  Result<HANDLE> event = eventOf(handle);
  if (!event) return std::unexpected(event.error());
  const ULONGLONG deadline = GetTickCount64() + timeoutMs;
  for (;;) {
    // What is there, at once; else one byte within the time, then the rest
    // that came with it.
    if (DWORD waiting = bytesWaiting(handle); waiting > 0) {
      IoOutcome got = readWithin(handle, *event,
                                 buffer.first(std::min<std::size_t>(waiting, buffer.size())), 1);
      if (got.error) return systemFailure(got.error);
      return std::size_t{got.moved};
    }
    const ULONGLONG now = GetTickCount64();
    const DWORD left = now < deadline ? static_cast<DWORD>(deadline - now) : 0;
    IoOutcome got = readWithin(handle, *event, buffer.first(1), left);
    if (got.error == ERROR_BROKEN_PIPE) {
      // The Unix read gave end of file. A tty that hung up gives it, and
      // fails every request for its state (EIO, "not ready"); a live one,
      // which Wine reads with VMIN and VTIME 0, gives it too when what woke
      // the read was taken first, and answers them.
      DWORD errors = 0;
      COMSTAT status{};
      if (!ClearCommError(handle, &errors, &status)) {
        const DWORD code = GetLastError();
        if (code == ERROR_NOT_READY) return failure(ErrorKind::lineHungUp);
        return systemFailure(code);
      }
      if (GetTickCount64() >= deadline) return 0;
      continue;
    }
    if (got.error) return systemFailure(got.error);
    if (got.moved == 0) return 0;
    const DWORD more = std::min<std::size_t>(bytesWaiting(handle), buffer.size() - 1);
    if (more == 0) return 1;
    IoOutcome rest = readWithin(handle, *event, buffer.subspan(1, more), 1);
    if (rest.error) return systemFailure(rest.error);
    return std::size_t{1} + rest.moved;
  }
}

Status writeSerial(File& port, std::span<const std::uint8_t> data, unsigned timeoutMs) {
  if (!port.isOpen()) return failure(ErrorKind::alreadyClosed);
  HANDLE handle = nativeHandle(port);
  Result<HANDLE> event = eventOf(handle);
  if (!event) return std::unexpected(event.error());
  COMMTIMEOUTS timeouts{};
  timeouts.WriteTotalTimeoutConstant = timeoutMs;
  if (DWORD code = applyTimeouts(handle, timeouts)) return systemFailure(code);
  while (!data.empty()) {
    OVERLAPPED io{};
    io.hEvent = *event;
    DWORD request = static_cast<DWORD>(std::min(data.size(), kMaxIoRequest));
    BOOL started = WriteFile(handle, data.data(), request, nullptr, &io);
    IoOutcome put =
        awaitIo(handle, io, started, started ? 0 : GetLastError(), timeoutMs + kGraceMs);
    const bool timedOut = put.error == ERROR_TIMEOUT || put.error == ERROR_OPERATION_ABORTED;
    if (put.error && !timedOut) return systemFailure(put.error);
    if (put.moved == 0) {
      return std::unexpected(
          otherError("the line took nothing for " + std::to_string(timeoutMs / 1000) + " s"));
    }
    data = data.subspan(put.moved);
  }
  return {};
}

Status setModemLine(File& port, ModemLine line, bool asserted) {
  if (!port.isOpen()) return failure(ErrorKind::alreadyClosed);
  const DWORD function =
      line == ModemLine::dtr ? (asserted ? SETDTR : CLRDTR) : (asserted ? SETRTS : CLRRTS);
  if (EscapeCommFunction(nativeHandle(port), function)) return {};
  // Wine gives "not supported" for a pty, as its ioctl fails with ENOTTY;
  // a driver without the request gives "invalid function".
  const DWORD code = GetLastError();
  if (code == ERROR_NOT_SUPPORTED || code == ERROR_INVALID_FUNCTION) {
    return std::unexpected(
        Error{ErrorKind::notSupported,
              "the port has no " + std::string(modemLineName(line)) + " line (" +
                  (runningUnderWine() ? "a pseudo-terminal?)" : "a virtual port?)")});
  }
  return systemFailure(code);
}

Status flushSerialInput(File& port) {
  if (!port.isOpen()) return failure(ErrorKind::alreadyClosed);
  if (!PurgeComm(nativeHandle(port), PURGE_RXCLEAR | PURGE_RXABORT)) return lastErrorFailure();
  return {};
}

void pauseMs(unsigned ms) {
  Sleep(ms);
}

namespace {

// The number of a name COM1 to COM256, as the system writes them; 0 for
// any other name.
unsigned comNumber(std::wstring_view name) {
  if (name.size() < 4 || name.size() > 6 || name.substr(0, 3) != L"COM" || name[3] == L'0') {
    return 0;
  }
  unsigned number = 0;
  for (wchar_t c : name.substr(3)) {
    if (c < L'0' || c > L'9') return 0;
    number = number * 10 + unsigned(c - L'0');
  }
  return number <= 256 ? number : 0;
}

// All the strings QueryDosDeviceW gives for the name (all names for none),
// in a buffer that grows until they fit.
Result<std::vector<std::wstring>> dosDevices(const wchar_t* name) {
  std::vector<wchar_t> buffer(1 << 14);
  for (;;) {
    const DWORD length = QueryDosDeviceW(name, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length != 0) {
      std::vector<std::wstring> strings;
      for (const wchar_t* at = buffer.data(); at < buffer.data() + length && *at; ++at) {
        strings.emplace_back(at);
        at += strings.back().size();
      }
      return strings;
    }
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || buffer.size() >= (1u << 24)) {
      return lastErrorFailure();
    }
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace

Result<std::vector<SerialPortInfo>> listSerialPorts() {
  Result<std::vector<std::wstring>> names = dosDevices(nullptr);
  if (!names) return std::unexpected(names.error());
  std::vector<std::pair<unsigned, SerialPortInfo>> found;
  for (const std::wstring& name : *names) {
    const unsigned number = comNumber(name);
    if (number == 0) continue;
    SerialPortInfo info;
    info.name = narrow(name.c_str(), name.size());
    if (auto target = dosDevices(name.c_str()); target && !target->empty()) {
      info.device = narrow(target->front().c_str(), target->front().size());
    }
    found.emplace_back(number, std::move(info));
  }
  std::sort(found.begin(), found.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<SerialPortInfo> ports;
  for (auto& [number, info] : found) {
    if (ports.empty() || ports.back().name != info.name) ports.push_back(std::move(info));
  }
  return ports;
}

}  // namespace platform
