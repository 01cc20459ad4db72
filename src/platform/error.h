// SPDX-License-Identifier: Apache-2.0
// The system layer's one error: a kind that callers branch on, and the text
// that users read. The kind is set where the system call fails; no caller
// looks at the text.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

enum class ErrorKind {
  notFound,          // nothing of that name
  isDirectory,       // a folder where a file was asked for
  notRegularFile,    // a FIFO, a device, a console
  isSymbolicLink,    // a link where none is followed
  heldByAnotherRun,  // another run has the file open for writing
  tooLarge,          // past a file size limit
  leadsElsewhere,    // the name leads to another file now
  notOpenedByName,   // the file cannot be opened again
  alreadyClosed,
  notSupported,  // by this system or this file system
  invalidName,   // no name the system can take
  deviceFolder,  // a name in the system's device folder
  portBusy,      // another program has the serial port open
  notSerialPort,
  isTerminal,  // the terminal the program runs on, given as a port
  lineHungUp,
  other,
};

struct Error {
  ErrorKind kind = ErrorKind::other;
  // What the system said, or the tool's own words for a kind of no fixed
  // text; empty where the kind's fixed text is told.
  std::string text;
  bool operator==(const Error&) const = default;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// The tool's own text for a kind, the same on every system; "" for other.
std::string_view fixedText(ErrorKind kind);

// An error told in the kind's fixed text.
inline Error errorOf(ErrorKind kind) {
  return {kind, {}};
}
// An error in words of the tool's own, of no kind that anyone branches on.
inline Error otherError(std::string text) {
  return {ErrorKind::other, std::move(text)};
}

// What users read of the error.
std::string_view errorText(const Error& error);

// "operation name: text", the layout of every failed operation on a file;
// "operation: text" where the file goes without saying, "name: text" where
// the operation does, and the text alone without either.
std::string operationText(std::string_view operation, std::optional<std::string_view> name,
                          const Error& error);

}  // namespace platform
