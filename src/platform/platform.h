// The operating-system interface of fwSealcode. Everything above this header is
// portable; posix.cpp and win32.cpp implement it, and CMake picks one of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

// The system's text for a failed operation, ready to stand after "op name: ".
using Message = std::string;

template <class T>
using Result = std::expected<T, Message>;
using Status = std::expected<void, Message>;

// The most one read or write request asks of the system.
inline constexpr std::size_t kMaxIoRequest = std::size_t{1} << 30;

class File;
// A second close makes no system call and gives "file already closed".
Status closeFile(File& file);

// An open file owned by the tool. The destructor closes it if it is still
// open, so every way out of a scope closes its files, newest first.
class File {
 public:
  File() = default;
  explicit File(std::intptr_t handle) : handle_(handle), open_(true) {}
  File(File&& other) noexcept : handle_(other.handle_), open_(std::exchange(other.open_, false)) {}
  File& operator=(File&&) = delete;
  File(const File&) = delete;
  ~File() {
    if (open_) (void)closeFile(*this);
  }

  std::intptr_t handle() const { return handle_; }
  bool isOpen() const { return open_; }

 private:
  friend Status closeFile(File& file);
  std::intptr_t handle_ = -1;
  bool open_ = false;
};

// Process set-up: SIGPIPE ignored on POSIX, console events declined on Windows.
void initProcess();
[[noreturn]] void exitProcess(int status);

// The arguments as UTF-8, the program's path first.
std::vector<std::string> commandLineArguments(int argc, char** argv);

// Unbuffered writes to the standard streams; failures are not reported.
void writeStdout(std::string_view text);
void writeStderr(std::string_view text);

// Read only, the file must exist; a directory opens too.
Result<File> openForReading(const std::string& name);
// Write only, every write at the end; created 0644 when missing; the previous
// content of an existing file is discarded. "is a directory" for a directory.
Result<File> openForWriting(const std::string& name);
// Up to buffer.size() bytes, at most 1 GiB per request. 0 means end of input;
// a broken pipe counts as end of input.
Result<std::size_t> readSome(File& file, std::span<std::uint8_t> buffer);
// Continues after partial writes until everything is written or a write fails.
Status writeAll(File& file, std::span<const std::uint8_t> data);
// The size the file system reports for the name, not through an open file.
Result<std::int64_t> fileSizeByName(const std::string& name);
// Replaces an existing file of the new name.
Status renameReplacing(const std::string& from, const std::string& to);

// The system's message for a missing file, as an open of it would give.
Message fileNotFoundMessage();

}  // namespace platform
