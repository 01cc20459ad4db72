// SPDX-License-Identifier: Apache-2.0
// Windows implementation of the platform interface, on kernel32 alone.
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <cwctype>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "layout/names.h"
#include "platform/platform.h"
#include "platform/text.h"

namespace platform {
namespace {

HANDLE nativeHandle(const File& file) {
  return reinterpret_cast<HANDLE>(file.handle());
}

bool holdsNul(const std::string& name) {
  return name.find('\0') != std::string::npos;
}

std::unexpected<Error> failure(ErrorKind kind) {
  return std::unexpected(errorOf(kind));
}

// A name as the system gets it: exactly what was typed, lone surrogates
// included, or none when no UTF-16 name corresponds (an invalidName).
std::optional<std::wstring> wideName(const std::string& name) {
  if (holdsNul(name)) return std::nullopt;
  std::optional<std::u16string> wide = wtf8ToUtf16(name);
  if (!wide) return std::nullopt;
  return std::wstring(wide->begin(), wide->end());
}

std::string narrow(const wchar_t* text, std::size_t length) {
  return utf16ToWtf8(std::u16string_view(reinterpret_cast<const char16_t*>(text), length));
}

// The system's text for an error code: US English when the system has it,
// otherwise its default language, without the trailing line end.
std::string systemMessage(DWORD code) {
  constexpr DWORD kFlags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  wchar_t buffer[1024];
  DWORD length = FormatMessageW(kFlags, nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                                buffer, 1024, nullptr);
  if (length == 0) length = FormatMessageW(kFlags, nullptr, code, 0, buffer, 1024, nullptr);
  while (length > 0 && (buffer[length - 1] == L'\r' || buffer[length - 1] == L'\n')) --length;
  if (length == 0) return "winapi error #" + std::to_string(code);
  return narrow(buffer, length);
}

// The system's text for the code, with the kind of the few that callers
// tell apart.
Error systemError(DWORD code) {
  ErrorKind kind = ErrorKind::other;
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) kind = ErrorKind::notFound;
  if (code == ERROR_SHARING_VIOLATION) kind = ErrorKind::heldByAnotherRun;
  if (code == ERROR_FILE_TOO_LARGE) kind = ErrorKind::tooLarge;
  return {kind, systemMessage(code)};
}

std::unexpected<Error> systemFailure(DWORD code) {
  return std::unexpected(systemError(code));
}
std::unexpected<Error> lastErrorFailure() {
  return systemFailure(GetLastError());
}

bool isDirectory(const std::wstring& name) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  return GetFileAttributesExW(name.c_str(), GetFileExInfoStandard, &data) &&
         (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool isConsole(HANDLE handle) {
  DWORD mode = 0;
  return GetFileType(handle) == FILE_TYPE_CHAR && GetConsoleMode(handle, &mode);
}

// Writes everything, continuing after partial writes; 0 or the error code.
DWORD writeFully(HANDLE handle, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    DWORD written = 0;
    DWORD request = static_cast<DWORD>(std::min(size, kMaxIoRequest));
    if (!WriteFile(handle, bytes, request, &written, nullptr)) return GetLastError();
    if (written == 0) return ERROR_WRITE_FAULT;
    bytes += written;
    size -= written;
  }
  return 0;
}

void writeConsole(HANDLE handle, const std::u16string& text) {
  constexpr std::size_t kMaxChars = 16000;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t count = std::min(kMaxChars, text.size() - start);
    // Keep a surrogate pair within one call.
    if (count == kMaxChars && text[start + count - 1] >= 0xD800 &&
        text[start + count - 1] < 0xDC00) {
      --count;
    }
    DWORD written = 0;
    if (!WriteConsoleW(handle, reinterpret_cast<const wchar_t*>(text.data() + start),
                       static_cast<DWORD>(count), &written, nullptr) ||
        written == 0) {
      return;
    }
    start += written;
  }
}

// The one file that a console event cleans up after, as on POSIX. The
// handler runs on a thread of its own while the run goes on, so it works
// through the handle, which stays valid until the run forgets it.
struct InterruptCleanup {
  CRITICAL_SECTION lock;
  HANDLE handle = INVALID_HANDLE_VALUE;
  OnInterrupt action = OnInterrupt::keep;
  InterruptCleanup() { InitializeCriticalSection(&lock); }
};
InterruptCleanup& interruptCleanup() {
  static InterruptCleanup cleanup;
  return cleanup;
}

bool markForDeletion(HANDLE handle) {
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = TRUE;
  return SetFileInformationByHandle(handle, FileDispositionInfo, &disposition,
                                    sizeof disposition) != 0;
}

// The serial port that is open, with the settings its open found, for
// closeFile, exitProcess and a console event to put back, and the notice of
// a program that talks to a device. The handler runs on a thread of its own,
// so the run changes the port's settings under the lock, and a handler or an
// exitProcess that put them back keeps it.
struct PortRecord {
  CRITICAL_SECTION lock;
  HANDLE handle = INVALID_HANDLE_VALUE;
  HANDLE event = nullptr;  // for the port's overlapped requests
  DCB settings{};
  COMMTIMEOUTS timeouts{};
  bool hasNotice = false;
  std::string notice;
  PortRecord() { InitializeCriticalSection(&lock); }
};
PortRecord& portRecord() {
  static PortRecord record;
  return record;
}

// The caller holds the record's lock.
void putPortBack(const PortRecord& record) {
  if (record.handle == INVALID_HANDLE_VALUE) return;
  DCB settings = record.settings;
  COMMTIMEOUTS timeouts = record.timeouts;
  (void)SetCommState(record.handle, &settings);
  (void)SetCommTimeouts(record.handle, &timeouts);
}

// Cuts the file of the run or marks it for deletion, and puts the serial
// port back. Without a stop notice it declines the event, so that the system
// ends the run as it would have; with one it says so and ends the run with
// 130, as a shell reports an interrupted program (Wine's own ending gives 0).
BOOL WINAPI onConsoleEvent(DWORD) {
  InterruptCleanup& cleanup = interruptCleanup();
  EnterCriticalSection(&cleanup.lock);
  if (cleanup.action == OnInterrupt::cutToPosition) {
    (void)SetEndOfFile(cleanup.handle);
  } else if (cleanup.action == OnInterrupt::remove) {
    (void)markForDeletion(cleanup.handle);
  }
  // Held: the run must not close the handle before the process ends.
  PortRecord& port = portRecord();
  EnterCriticalSection(&port.lock);
  putPortBack(port);
  // Held too: the run must not set the port up again.
  if (!port.hasNotice) return FALSE;
  writeStderr(port.notice);
  ExitProcess(130);
}

void forgetOnInterrupt(HANDLE handle) {
  InterruptCleanup& cleanup = interruptCleanup();
  EnterCriticalSection(&cleanup.lock);
  if (cleanup.handle == handle) {
    cleanup.handle = INVALID_HANDLE_VALUE;
    cleanup.action = OnInterrupt::keep;
  }
  LeaveCriticalSection(&cleanup.lock);
}

// Puts the port back if the handle is the serial port's, and forgets it.
void forgetPort(HANDLE handle) {
  PortRecord& port = portRecord();
  EnterCriticalSection(&port.lock);
  if (port.handle == handle) {
    putPortBack(port);
    port.handle = INVALID_HANDLE_VALUE;
    if (port.event) CloseHandle(port.event);
    port.event = nullptr;
  }
  LeaveCriticalSection(&port.lock);
}

bool runningUnderWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

}  // namespace

void initProcess() {
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

// A double-clicked program is alone on a visible console that closes with
// it, and reads and writes that console. Started from cmd, PowerShell or a
// script, it shares the console, has none, has no window or is redirected.
// Wine gives every program started from a Unix terminal a console of its own,
// so there nothing is asked either.
bool startedByDoubleClick() {
  DWORD processes[2];
  if (GetConsoleProcessList(processes, 2) != 1 || GetConsoleWindow() == nullptr) return false;
  if (!isConsole(GetStdHandle(STD_OUTPUT_HANDLE))) return false;
  DWORD mode = 0;
  if (!GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode)) return false;
  return !runningUnderWine();
}

void exitProcess(int status) {
  // Held: a console event meanwhile must not end the run another way.
  PortRecord& port = portRecord();
  EnterCriticalSection(&port.lock);
  putPortBack(port);
  // Say so, and wait for a key, so that the output can be read.
  if (startedByDoubleClick()) {
    writeStdout("\nPress any key to close this window.\n");
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    FlushConsoleInputBuffer(input);
    INPUT_RECORD record;
    DWORD read = 0;
    while (ReadConsoleInputW(input, &record, 1, &read) && read == 1) {
      if (record.EventType == KEY_EVENT && record.Event.KeyEvent.bKeyDown) break;
    }
  }
  ExitProcess(static_cast<UINT>(status));
}

std::vector<std::string> commandLineArguments(int, char**) {
  const wchar_t* line = GetCommandLineW();
  return splitCommandLine(narrow(line, wcslen(line)));
}

Result<std::vector<std::string>> expandWildcards(const std::string& word) {
  if (word.find_first_of("*?") == std::string::npos) return std::vector<std::string>{word};
  std::optional<std::wstring> wide = wideName(word);
  if (!wide) return failure(ErrorKind::invalidName);
  // The system lists bare names; each keeps the pattern's folder, or its
  // drive when the pattern is drive-relative (X:name*), so that it opens on
  // that drive and not in the current folder.
  std::size_t kept = word.find_last_of(pathSeparators());
  if (kept != std::string::npos) {
    ++kept;
  } else if (word.size() >= 2 && word[1] == ':') {
    kept = 2;
  } else {
    kept = 0;
  }
  const std::string folder = word.substr(0, kept);
  std::vector<std::string> names;
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW(wide->c_str(), &found);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        names.push_back(folder + narrow(found.cFileName, wcslen(found.cFileName)));
      }
    } while (FindNextFileW(search, &found));
    FindClose(search);
  }
  if (names.empty()) return std::unexpected(otherError("no file matches " + word));
  return names;
}

void writeStdout(std::string_view text) {
  // A character split between two writes is completed by the next one.
  static std::string carry;
  HANDLE handle = GetStdHandle(STD_OUTPUT_HANDLE);
  if (isConsole(handle)) {
    writeConsole(handle, utf8ToUtf16(text, &carry));
  } else {
    (void)writeFully(handle, text.data(), text.size());  // not detected, by design
  }
}

void writeStderr(std::string_view text) {
  HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
  bool ascii = std::all_of(text.begin(), text.end(),
                           [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (!ascii && isConsole(handle)) {
    writeConsole(handle, utf8ToUtf16(text));
  } else {
    (void)writeFully(handle, text.data(), text.size());
  }
}

Result<File> openForReading(const std::string& name) {
  std::optional<std::wstring> wide = wideName(name);
  if (!wide) return failure(ErrorKind::invalidName);
  HANDLE handle = CreateFileW(wide->c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return lastErrorFailure();
  return File(reinterpret_cast<std::intptr_t>(handle));
}

namespace {
Result<FileInfo> handleInfo(HANDLE handle);
}  // namespace

Result<File> openRegularForReading(const std::string& name) {
  Result<File> file = openForReading(name);
  if (!file) return file;
  Result<FileInfo> info = handleInfo(nativeHandle(*file));
  if (!info) return std::unexpected(info.error());
  if (info->kind == FileKind::directory) return failure(ErrorKind::isDirectory);
  if (info->kind != FileKind::regular) return failure(ErrorKind::notRegularFile);
  return file;
}

Result<File> reopenForReading(File& file, const std::string&) {
  if (!file.isOpen()) return failure(ErrorKind::alreadyClosed);
  if (GetFileType(nativeHandle(file)) != FILE_TYPE_DISK) {
    return failure(ErrorKind::notRegularFile);
  }
  HANDLE handle =
      ReOpenFile(nativeHandle(file), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, 0);
  if (handle == INVALID_HANDLE_VALUE) return lastErrorFailure();
  return File(reinterpret_cast<std::intptr_t>(handle));
}

Result<File> openForWriting(const std::string& name) {
  std::optional<std::wstring> wide = wideName(name);
  if (!wide) return failure(ErrorKind::invalidName);
  // No write sharing: a second run gets a sharing violation instead of
  // writing into this file. Delete sharing lets the run rename the file while
  // it still holds it. OPEN_ALWAYS keeps a hidden or system leftover openable,
  // and truncates nothing before the caller has checked what it opened.
  HANDLE handle =
      CreateFileW(wide->c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                  OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    DWORD code = GetLastError();
    if (code == ERROR_ACCESS_DENIED && isDirectory(*wide)) return failure(ErrorKind::isDirectory);
    return systemFailure(code);
  }
  return File(reinterpret_cast<std::intptr_t>(handle));
}

Result<File> createNewFile(const std::string& name) {
  std::optional<std::wstring> wide = wideName(name);
  if (!wide) return failure(ErrorKind::invalidName);
  // DELETE: a console event can mark it for deletion through this handle.
  HANDLE handle =
      CreateFileW(wide->c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                  nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return lastErrorFailure();
  return File(reinterpret_cast<std::intptr_t>(handle));
}

Result<File> createUnnamedFile(const std::string&) {
  return failure(ErrorKind::notSupported);
}

Status linkFile(File&, const std::string&) {
  return failure(ErrorKind::notSupported);
}

Result<std::vector<std::string>> listFolder(const std::string& folder) {
  std::string pattern = folder;
  if (!pattern.empty() && pattern.find_last_of("/\\:") != pattern.size() - 1) pattern += '\\';
  std::optional<std::wstring> wide = wideName(pattern + "*");
  if (!wide) return failure(ErrorKind::invalidName);
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW(wide->c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return lastErrorFailure();
  std::vector<std::string> names;
  do {
    std::string name = narrow(found.cFileName, wcslen(found.cFileName));
    if (name != "." && name != "..") names.push_back(std::move(name));
  } while (FindNextFileW(search, &found));
  FindClose(search);
  return names;
}

Result<bool> removeAbandoned(const std::string& name) {
  std::optional<std::wstring> wide = wideName(name);
  if (!wide) return failure(ErrorKind::invalidName);
  // No sharing at all: while any run has the file open, this open fails.
  HANDLE handle = CreateFileW(wide->c_str(), DELETE | FILE_READ_ATTRIBUTES, 0, nullptr,
                              OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  Result<FileInfo> info = handleInfo(handle);
  const bool abandoned = info && info->kind == FileKind::regular && info->links == 1;
  const bool removed = abandoned && markForDeletion(handle);
  CloseHandle(handle);
  return removed;
}

void setOnInterrupt(File& file, const std::string&, OnInterrupt what) {
  if (!file.isOpen()) return;
  InterruptCleanup& cleanup = interruptCleanup();
  EnterCriticalSection(&cleanup.lock);
  cleanup.handle = what == OnInterrupt::keep ? INVALID_HANDLE_VALUE : nativeHandle(file);
  cleanup.action = what;
  LeaveCriticalSection(&cleanup.lock);
}

Result<File> duplicateStandardOutput() {
  HANDLE process = GetCurrentProcess(), copy = nullptr;
  if (!DuplicateHandle(process, GetStdHandle(STD_OUTPUT_HANDLE), process, &copy, 0, FALSE,
                       DUPLICATE_SAME_ACCESS)) {
    return lastErrorFailure();
  }
  return File(reinterpret_cast<std::intptr_t>(copy));
}

std::string_view pathSeparators() {
  return "/\\";
}

Status setFileLength(File& file, std::uint64_t length) {
  if (!file.isOpen()) return failure(ErrorKind::alreadyClosed);
  LARGE_INTEGER end{};
  end.QuadPart = static_cast<LONGLONG>(length);
  if (!SetFilePointerEx(nativeHandle(file), end, nullptr, FILE_BEGIN) ||
      !SetEndOfFile(nativeHandle(file))) {
    return lastErrorFailure();
  }
  return {};
}

Status cutFileAtPosition(File& file) {
  if (!file.isOpen()) return failure(ErrorKind::alreadyClosed);
  if (!SetEndOfFile(nativeHandle(file))) return lastErrorFailure();
  return {};
}

Status reserveFileSpace(File& file, std::uint64_t length) {
  if (!file.isOpen()) return failure(ErrorKind::alreadyClosed);
  // An allocation below the end of the file would cut the file there.
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(nativeHandle(file), &size)) return lastErrorFailure();
  if (static_cast<std::uint64_t>(size.QuadPart) >= length) return {};
  FILE_ALLOCATION_INFO allocation{};
  allocation.AllocationSize.QuadPart = static_cast<LONGLONG>(length);
  if (!SetFileInformationByHandle(nativeHandle(file), FileAllocationInfo, &allocation,
                                  sizeof allocation)) {
    return lastErrorFailure();
  }
  return {};
}

Result<std::size_t> readSome(File& file, std::span<std::uint8_t> buffer) {
  if (!file.isOpen()) return failure(ErrorKind::alreadyClosed);
  DWORD got = 0;
  DWORD request = static_cast<DWORD>(std::min(buffer.size(), kMaxIoRequest));
  if (!ReadFile(nativeHandle(file), buffer.data(), request, &got, nullptr)) {
    DWORD code = GetLastError();
    if (code == ERROR_BROKEN_PIPE) return 0;
    return systemFailure(code);
  }
  return static_cast<std::size_t>(got);
}

Result<std::size_t> readAt(File& file, std::uint64_t offset, std::span<std::uint8_t> buffer) {
  if (!file.isOpen()) return failure(ErrorKind::alreadyClosed);
  // On a handle opened without FILE_FLAG_OVERLAPPED the read is still
  // synchronous, and it leaves the position after what it read.
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  DWORD request = static_cast<DWORD>(std::min(buffer.size(), kMaxIoRequest));
  if (!ReadFile(nativeHandle(file), buffer.data(), request, &got, &at)) {
    DWORD code = GetLastError();
    if (code == ERROR_HANDLE_EOF) return 0;
    return systemFailure(code);
  }
  return static_cast<std::size_t>(got);
}

Result<std::size_t> readAtUnshared(File& file, std::uint64_t offset,
                                   std::span<std::uint8_t> buffer) {
  if (!file.isOpen()) return failure(ErrorKind::alreadyClosed);
  LARGE_INTEGER at{};
  at.QuadPart = static_cast<LONGLONG>(offset);
  if (!SetFilePointerEx(nativeHandle(file), at, nullptr, FILE_BEGIN)) {
    return lastErrorFailure();
  }
  // At the end a synchronous read succeeds with 0 bytes.
  return readSome(file, buffer);
}

Result<std::size_t> writeSome(File& file, std::span<const std::uint8_t> data) {
  if (!file.isOpen()) return failure(ErrorKind::alreadyClosed);
  DWORD written = 0;
  DWORD request = static_cast<DWORD>(std::min(data.size(), kMaxIoRequest));
  if (!WriteFile(nativeHandle(file), data.data(), request, &written, nullptr)) {
    return lastErrorFailure();
  }
  return static_cast<std::size_t>(written);
}

Status closeFile(File& file) {
  if (!file.open_) return failure(ErrorKind::alreadyClosed);
  file.open_ = false;
  forgetOnInterrupt(reinterpret_cast<HANDLE>(file.handle_));
  forgetPort(reinterpret_cast<HANDLE>(file.handle_));
  if (!CloseHandle(reinterpret_cast<HANDLE>(file.handle_))) {
    return lastErrorFailure();
  }
  return {};
}

namespace {

Result<FileInfo> handleInfo(HANDLE handle) {
  FileInfo info;
  if (GetFileType(handle) != FILE_TYPE_DISK) {
    info.kind = FileKind::other;  // a pipe, the console, a device
    return info;
  }
  BY_HANDLE_FILE_INFORMATION data;
  if (!GetFileInformationByHandle(handle, &data)) return lastErrorFailure();
  if (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    info.kind = FileKind::symlink;
  } else if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    info.kind = FileKind::directory;
  } else {
    info.kind = FileKind::regular;
  }
  info.identity = {data.dwVolumeSerialNumber,
                   (std::uint64_t{data.nFileIndexHigh} << 32) | data.nFileIndexLow};
  info.links = data.nNumberOfLinks;
  info.size = (std::uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
  return info;
}

// An attribute-only handle: it needs no sharing, so it opens files that other
// runs hold, and it reads nothing.
HANDLE openAttributes(const std::wstring& name, DWORD flags) {
  return CreateFileW(name.c_str(), FILE_READ_ATTRIBUTES,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS | flags, nullptr);
}

}  // namespace

Result<FileInfo> fileInfo(File& file) {
  if (!file.isOpen()) return failure(ErrorKind::alreadyClosed);
  return handleInfo(nativeHandle(file));
}

Result<FileInfo> nameInfo(const std::string& name) {
  std::optional<std::wstring> wide = wideName(name);
  if (!wide) return failure(ErrorKind::invalidName);
  HANDLE handle = openAttributes(*wide, FILE_FLAG_OPEN_REPARSE_POINT);
  if (handle == INVALID_HANDLE_VALUE) {
    DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return FileInfo{};
    return systemFailure(code);
  }
  Result<FileInfo> info = handleInfo(handle);
  CloseHandle(handle);
  if (info && info->kind == FileKind::symlink) {
    HANDLE target = openAttributes(*wide, 0);
    if (target != INVALID_HANDLE_VALUE) {
      if (Result<FileInfo> followed = handleInfo(target)) {
        info->hasTarget = true;
        info->target = followed->identity;
        info->targetKind = followed->kind;
      }
      CloseHandle(target);
    }
  }
  return info;
}

Status removeName(const std::string& name) {
  std::optional<std::wstring> wide = wideName(name);
  if (!wide) return failure(ErrorKind::invalidName);
  if (!DeleteFileW(wide->c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND) {
    return lastErrorFailure();
  }
  return {};
}

Status renameReplacing(const std::string& from, const std::string& to) {
  std::optional<std::wstring> wideFrom = wideName(from);
  if (!wideFrom) return failure(ErrorKind::invalidName);
  std::optional<std::wstring> wideTo = wideName(to);
  if (!wideTo) return failure(ErrorKind::invalidName);
  if (!MoveFileExW(wideFrom->c_str(), wideTo->c_str(), MOVEFILE_REPLACE_EXISTING)) {
    return lastErrorFailure();
  }
  return {};
}

Status checkOutputName(const std::string& name) {
  if (auto problem = layout::windowsNameProblem(name)) {
    return std::unexpected(otherError(std::string(*problem)));
  }
  return {};
}

namespace {

// Freed buffers, kept for the next ones of their size. Wine touches every page
// of a read's buffer before the read, so threads that each take fresh pages
// queue on the kernel's page-table lock, and each release costs every CPU a
// TLB flush. What is kept never exceeds what was in use at once.
struct SparePages {
  static constexpr std::size_t kMostBytes = std::size_t{4} << 20;
  CRITICAL_SECTION lock;
  std::vector<std::pair<void*, std::size_t>> kept;
  std::size_t bytes = 0;
  SparePages() { InitializeCriticalSection(&lock); }
};
SparePages& spares() {
  static SparePages pages;
  return pages;
}

void* takeSpare(std::size_t size) {
  SparePages& pages = spares();
  EnterCriticalSection(&pages.lock);
  void* found = nullptr;
  auto it = std::ranges::find(pages.kept, size, &std::pair<void*, std::size_t>::second);
  if (it != pages.kept.end()) {
    found = it->first;
    pages.bytes -= size;
    pages.kept.erase(it);
  }
  LeaveCriticalSection(&pages.lock);
  return found;
}

bool keepSpare(void* data, std::size_t size) {
  SparePages& pages = spares();
  EnterCriticalSection(&pages.lock);
  bool kept = false;
  if (pages.bytes + size <= SparePages::kMostBytes) {
    try {
      pages.kept.emplace_back(data, size);
      pages.bytes += size;
      kept = true;
    } catch (const std::bad_alloc&) {
    }
  }
  LeaveCriticalSection(&pages.lock);
  return kept;
}

}  // namespace

PageBuffer::PageBuffer(std::size_t size) {
  void* pages = takeSpare(size);
  if (!pages) pages = VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  if (pages) {
    data_ = static_cast<std::uint8_t*>(pages);
    size_ = size;
  }
}

PageBuffer::~PageBuffer() {
  if (data_ && !keepSpare(data_, size_)) VirtualFree(data_, 0, MEM_RELEASE);
}

std::uint32_t processId() {
  return GetCurrentProcessId();
}

bool processRunning(std::uint32_t id) {
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, id);
  if (!process) return GetLastError() == ERROR_ACCESS_DENIED;
  const bool running = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
  CloseHandle(process);
  return running;
}

unsigned usableCpuCount() {
  DWORD_PTR process = 0, system = 0;
  if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system) || process == 0) return 1;
  unsigned count = 0;
  for (; process != 0; process &= process - 1) ++count;
  return count;
}

Error fileNotFound() {
  return systemError(ERROR_FILE_NOT_FOUND);
}

// ---- Serial ports, for fwSealsend ----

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

void setStopNotice(std::string_view notice) {
  PortRecord& record = portRecord();
  EnterCriticalSection(&record.lock);
  record.notice = std::string(notice);
  record.hasNotice = true;
  LeaveCriticalSection(&record.lock);
}

bool standardErrorIsTerminal() {
  return isConsole(GetStdHandle(STD_ERROR_HANDLE));
}

unsigned standardErrorColumns() {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info)) return 0;
  const int columns = info.srWindow.Right - info.srWindow.Left + 1;
  return columns > 0 ? static_cast<unsigned>(columns) : 0;
}

}  // namespace platform
