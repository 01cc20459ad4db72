// SPDX-License-Identifier: Apache-2.0
// Windows implementation of the platform interface, on kernel32 alone:
// files, names, the process, its console events and its standard streams.
// The serial ports are in win32_serial.cpp.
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
#include "platform/win32_shared.h"

namespace platform {
namespace win32 {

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

}  // namespace win32

using namespace win32;

namespace {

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

}  // namespace

PortRecord& win32::portRecord() {
  static PortRecord record;
  return record;
}

namespace {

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

}  // namespace

bool win32::runningUnderWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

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
