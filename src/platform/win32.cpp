// Windows implementation of the platform interface, on kernel32 alone.
#include <windows.h>

#include <algorithm>
#include <string>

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

std::wstring widen(std::string_view text) {
  std::u16string wide = utf8ToUtf16(text);
  return std::wstring(wide.begin(), wide.end());
}

std::string narrow(const wchar_t* text, int length) {
  if (length == 0) return {};
  int size = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), size, nullptr, nullptr);
  return out;
}

// The system's text for an error code: US English when the system has it,
// otherwise its default language, without the trailing line end.
Message systemMessage(DWORD code) {
  constexpr DWORD kFlags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  wchar_t buffer[1024];
  DWORD length = FormatMessageW(kFlags, nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                                buffer, 1024, nullptr);
  if (length == 0) length = FormatMessageW(kFlags, nullptr, code, 0, buffer, 1024, nullptr);
  while (length > 0 && (buffer[length - 1] == L'\r' || buffer[length - 1] == L'\n')) --length;
  if (length == 0) return "winapi error #" + std::to_string(code);
  return narrow(buffer, static_cast<int>(length));
}

Message lastErrorMessage() {
  return systemMessage(GetLastError());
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

BOOL WINAPI declineConsoleEvent(DWORD) {
  return FALSE;
}

}  // namespace

void initProcess() {
  SetConsoleCtrlHandler(declineConsoleEvent, TRUE);
}

void exitProcess(int status) {
  ExitProcess(static_cast<UINT>(status));
}

std::vector<std::string> commandLineArguments(int, char**) {
  const wchar_t* line = GetCommandLineW();
  return splitCommandLine(narrow(line, static_cast<int>(wcslen(line))));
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
  if (holdsNul(name)) return std::unexpected("invalid argument");
  HANDLE handle = CreateFileW(widen(name).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return std::unexpected(lastErrorMessage());
  return File(reinterpret_cast<std::intptr_t>(handle));
}

Result<File> openForWriting(const std::string& name) {
  if (holdsNul(name)) return std::unexpected("invalid argument");
  std::wstring wide = widen(name);
  HANDLE handle = CreateFileW(wide.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    DWORD code = GetLastError();
    if (code == ERROR_ACCESS_DENIED && isDirectory(wide)) return std::unexpected("is a directory");
    return std::unexpected(systemMessage(code));
  }
  return File(reinterpret_cast<std::intptr_t>(handle));
}

Result<std::size_t> readSome(File& file, std::span<std::uint8_t> buffer) {
  if (!file.isOpen()) return std::unexpected("file already closed");
  DWORD got = 0;
  DWORD request = static_cast<DWORD>(std::min(buffer.size(), kMaxIoRequest));
  if (!ReadFile(nativeHandle(file), buffer.data(), request, &got, nullptr)) {
    DWORD code = GetLastError();
    if (code == ERROR_BROKEN_PIPE) return 0;
    return std::unexpected(systemMessage(code));
  }
  return static_cast<std::size_t>(got);
}

Status writeAll(File& file, std::span<const std::uint8_t> data) {
  if (!file.isOpen()) return std::unexpected("file already closed");
  if (DWORD code = writeFully(nativeHandle(file), data.data(), data.size())) {
    return std::unexpected(systemMessage(code));
  }
  return {};
}

Status closeFile(File& file) {
  if (!file.open_) return std::unexpected("file already closed");
  file.open_ = false;
  if (!CloseHandle(reinterpret_cast<HANDLE>(file.handle_))) {
    return std::unexpected(lastErrorMessage());
  }
  return {};
}

Result<std::int64_t> fileSizeByName(const std::string& name) {
  if (holdsNul(name)) return std::unexpected("invalid argument");
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(widen(name).c_str(), GetFileExInfoStandard, &data)) {
    return std::unexpected(lastErrorMessage());
  }
  return static_cast<std::int64_t>((std::uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow);
}

Status renameReplacing(const std::string& from, const std::string& to) {
  if (holdsNul(from) || holdsNul(to)) return std::unexpected("invalid argument");
  if (!MoveFileExW(widen(from).c_str(), widen(to).c_str(), MOVEFILE_REPLACE_EXISTING)) {
    return std::unexpected(lastErrorMessage());
  }
  return {};
}

Message fileNotFoundMessage() {
  return systemMessage(ERROR_FILE_NOT_FOUND);
}

}  // namespace platform
