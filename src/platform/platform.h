// SPDX-License-Identifier: Apache-2.0
// The operating-system interface of fwSealcode. Everything above this header is
// portable; posix.cpp and win32.cpp implement it, and CMake picks one of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace platform {

// The most one read or write request asks of the system.
inline constexpr std::size_t kMaxIoRequest = std::size_t{1} << 30;

class File;
// A second close makes no system call and gives alreadyClosed.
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

// The names a FILE argument stands for. Windows programs expand their own
// wildcards: there a word with * or ? becomes the files it matches (not
// folders), in the order the system lists them, and matching nothing is an
// error. POSIX shells expand them before the program starts, so there every
// word stays as it is.
Result<std::vector<std::string>> expandWildcards(const std::string& word);

// Unbuffered writes to the standard streams; failures are not reported.
void writeStdout(std::string_view text);
void writeStderr(std::string_view text);

// What a name or an open file is, as far as the build run cares.
enum class FileKind { missing, regular, directory, symlink, other };

// Device and inode on POSIX; volume serial number and file index on Windows.
struct FileIdentity {
  std::uint64_t volume = 0;
  std::uint64_t index = 0;
  bool operator==(const FileIdentity&) const = default;
};

struct FileInfo {
  FileKind kind = FileKind::missing;
  FileIdentity identity;
  std::uint32_t links = 0;
  std::uint64_t size = 0;  // for a regular file
  // For a symlink: the file it leads to, when there is one, and what it is.
  bool hasTarget = false;
  FileIdentity target;
  FileKind targetKind = FileKind::missing;
};

// Read only, the file must exist; a directory opens too.
Result<File> openForReading(const std::string& name);
// Read only, and only a regular file: a directory gives isDirectory, anything
// else notRegularFile, at once (a FIFO's open does not wait).
Result<File> openRegularForReading(const std::string& name);
// Write only, created 0644 when missing. Links at the name are not followed
// and nothing is truncated. The file is claimed for this run: while it stays
// open, another run that opens it fails.
Result<File> openForWriting(const std::string& name);
// Write only, and only if no file of that name exists yet (nor a link).
// Claimed as openForWriting claims, so that removeAbandoned leaves it alone.
Result<File> createNewFile(const std::string& name);
// Write only, a claimed file in the folder ("" for the current one) that has
// no name until linkFile gives it one, so that a run stopped in any way
// leaves nothing behind. Linux only, and only where the file system has it;
// elsewhere an error, and the caller makes a named file instead.
Result<File> createUnnamedFile(const std::string& folder);
// Gives a file of createUnnamedFile its first name, which must be free.
Status linkFile(File& file, const std::string& name);
// The names in a folder ("" for the current one), without "." and "..".
Result<std::vector<std::string>> listFolder(const std::string& folder);
// Removes a regular file of one link that no process holds open as its own
// (claimed, or without delete sharing on Windows): the leftover of a run that
// was killed. True when it went.
Result<bool> removeAbandoned(const std::string& name);
// What becomes of a file if a signal that can be caught stops the run
// (SIGINT, SIGTERM, SIGHUP, SIGQUIT; Ctrl+C and the console closing on
// Windows): nothing, cut to the bytes written so far (it is written from its
// start), or removed by its name. One file at a time; closing it forgets it.
enum class OnInterrupt { keep, cutToPosition, remove };
void setOnInterrupt(File& file, const std::string& name, OnInterrupt what);
// A handle of its own on standard output, for writing bytes unchanged and
// seeing what standard output is; closing it leaves standard output open.
Result<File> duplicateStandardOutput();
// The characters that separate the elements of a path: "/" on POSIX, "/\"
// on Windows.
std::string_view pathSeparators();
// Cuts or extends a file opened for writing to the length. The writer never
// cuts a file to 0: on ext4 that arms the replace-by-truncate heuristic,
// and the close then writes the whole file back before it returns.
Status setFileLength(File& file, std::uint64_t length);
// Cuts a file opened for writing where its next write would go: for a file
// written from its start, to the bytes written so far.
Status cutFileAtPosition(File& file);
// Sets aside the disk space for a file opened for writing to reach the
// length, without changing its length or its bytes. Writes into space set
// aside cost the system less than writes that extend the file a page at a
// time. Only a hint: where it fails or the file system has no such call, the
// writes decide as before.
Status reserveFileSpace(File& file, std::uint64_t length);
// Up to buffer.size() bytes, at most 1 GiB per request. 0 means end of input;
// a broken pipe counts as end of input.
Result<std::size_t> readSome(File& file, std::span<std::uint8_t> buffer);
// Up to buffer.size() bytes from the offset; several threads may read one
// file this way. 0 at the end. Windows moves the file's position to the end
// of what was read, POSIX leaves it, so a file read this way is not read
// with readSome too.
Result<std::size_t> readAt(File& file, std::uint64_t offset, std::span<std::uint8_t> buffer);
// Another handle, with a position of its own, on the regular file open in
// `file`, which was opened by this name; never a handle on another file.
// POSIX opens the name again, as openRegularForReading does, and refuses a
// file of another identity (renamed or replaced since). Windows reopens the
// open file itself, whatever the name leads to now: asking a file's
// identity goes through Wine's mount manager, a third of a millisecond.
Result<File> reopenForReading(File& file, const std::string& name);
// readAt for a handle that one thread alone reads. On Windows a seek and a
// plain read: a positional read queues its completion through Wine's server,
// one request per read for the whole process. POSIX: as readAt.
Result<std::size_t> readAtUnshared(File& file, std::uint64_t offset,
                                   std::span<std::uint8_t> buffer);
// One write request, at most 1 GiB; returns how much the system took.
Result<std::size_t> writeSome(File& file, std::span<const std::uint8_t> data);
// What the open file is.
Result<FileInfo> fileInfo(File& file);
// What the name is, without following a link at it; kind missing if nothing.
Result<FileInfo> nameInfo(const std::string& name);
// Removes the name (a link, not what it leads to).
Status removeName(const std::string& name);
// Replaces an existing file of the new name.
Status renameReplacing(const std::string& from, const std::string& to);
// Refuses a name that the system would not create exactly as given.
Status checkOutputName(const std::string& name);

// Page-aligned memory for I/O buffers, freed when the owner goes.
class PageBuffer {
 public:
  PageBuffer() = default;
  explicit PageBuffer(std::size_t size);
  PageBuffer(PageBuffer&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  PageBuffer& operator=(PageBuffer&&) = delete;
  PageBuffer(const PageBuffer&) = delete;
  ~PageBuffer();

  bool allocated() const { return data_ != nullptr; }
  std::span<std::uint8_t> span() const { return {data_, size_}; }

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

std::uint32_t processId();

// Whether a process of this number runs on this system now.
bool processRunning(std::uint32_t id);

// The CPUs this process may run on: its affinity, and on Linux its cgroup's
// CPU quota; at least 1.
unsigned usableCpuCount();

// A missing file, in the system's words, as an open of it would give.
Error fileNotFound();

// ---- Serial ports, for fwSealsend ----

// How openSerialPort sets the line.
struct SerialSettings {
  unsigned baud = 115200;  // the reference bootloader's rate
};

// The rates that openSerialPort can set: on POSIX those the system has a
// termios constant for, in increasing order; empty on Windows, where the
// port's driver takes or refuses any rate.
std::vector<unsigned> serialRates();

// A tty path on POSIX, COMn on Windows, for reading and writing, set to the
// settings' rate and 8N1, raw, no flow control; what arrived before the open
// is dropped. Windows asserts DTR and RTS; POSIX leaves them as the system
// has them. A rate that POSIX has no constant for, or that the port reads
// back more than 3% off on Windows, gives notSupported.
// A file or device that is no serial port gives notSerialPort, the terminal
// this program runs on (its controlling terminal, or that of a standard
// stream) isTerminal, and a port that another program is seen to hold
// portBusy, with the holder named where the system tells it.
// The settings that the open found (on POSIX the exclusive flag too) are put
// back when the port is closed, when exitProcess ends the run, and when a
// stop signal or a console event does. One port at a time.
Result<File> openSerialPort(const std::string& name, const SerialSettings& settings = {});
// What has arrived, up to buffer.size() bytes, waiting at most timeoutMs for
// the first of them; 0 when none came in time. A line that hung up gives
// lineHungUp at once, on every call.
Result<std::size_t> readSerial(File& port, std::span<std::uint8_t> buffer, unsigned timeoutMs);
// All of data, or an error when the port has not taken it within timeoutMs.
Status writeSerial(File& port, std::span<const std::uint8_t> data, unsigned timeoutMs);
// The modem control lines that a USB-serial board may wire to its reset.
enum class ModemLine { dtr, rts };
inline std::string_view modemLineName(ModemLine line) {
  return line == ModemLine::dtr ? "DTR" : "RTS";
}
// Asserts or releases the line; it stays so until it is set again, and is
// not put back with the settings. A port without modem lines, such as a
// pseudo-terminal, gives notSupported: "the port has no DTR line (...)".
Status setModemLine(File& port, ModemLine line, bool asserted);
// Drops what has arrived and has not been read.
Status flushSerialInput(File& port);
// Sleeps for the time, as a line's timing needs.
void pauseMs(unsigned ms);

// A serial port that the system knows, for a person to choose from.
struct SerialPortInfo {
  std::string name;                  // what openSerialPort takes: /dev/ttyUSB0, COM3
  std::string bus;                   // usb, pci, pnp, platform...; "" when unknown
  std::string usbId;                 // VID:PID in hex, for a USB device
  std::string driver;                // ftdi_sio, cdc_acm...
  std::string device;                // on Windows, the device the name stands for
  std::vector<std::string> aliases;  // links that lead to it: /dev/serial/by-id/...
};
// The serial ports in the order of their names, numbers counted as numbers.
// Linux: the ttys of /sys/class/tty that have a device and a node in /dev,
// less 8250 ports with no UART found, and the links of /dev/serial/by-id.
// Windows: the names COM1 to COM256 of the system's MS-DOS device names.
Result<std::vector<SerialPortInfo>> listSerialPorts();
#if !defined(_WIN32)
// The same from the sys and dev folders under root ("" for the system's own),
// so that tests can build a fake tree. The names are those of the system.
Result<std::vector<SerialPortInfo>> listSerialPortsIn(const std::string& root);
#endif

// For a program that talks to a device: a stop signal (SIGINT, SIGTERM,
// SIGHUP, SIGQUIT; on Windows Ctrl+C, Ctrl+Break and the console closing)
// puts the serial port back, cleans up after the file of setOnInterrupt,
// writes the notice to standard error and ends the run: on POSIX as the
// signal ends it, on Windows with status 130 (Wine's own handling ends it
// with 0). Called again, the notice is replaced.
void setStopNotice(std::string_view notice);
// Whether standard error is a terminal (a console on Windows).
bool standardErrorIsTerminal();
// The width of the terminal on standard error in columns; 0 when unknown.
unsigned standardErrorColumns();

}  // namespace platform
