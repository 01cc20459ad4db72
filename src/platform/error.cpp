// SPDX-License-Identifier: Apache-2.0
#include "platform/error.h"

namespace platform {

std::string_view fixedText(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::notFound:
      return "no such file";
    case ErrorKind::isDirectory:
      return "is a directory";
    case ErrorKind::notRegularFile:
      return "not a regular file";
    case ErrorKind::isSymbolicLink:
      return "is a symbolic link";
    case ErrorKind::heldByAnotherRun:
      return "another run is writing this file";
    case ErrorKind::tooLarge:
      return "File too large";
    case ErrorKind::leadsElsewhere:
      return "the name leads to another file now";
    case ErrorKind::notOpenedByName:
      return "not opened for reading by a name";
    case ErrorKind::alreadyClosed:
      return "file already closed";
    case ErrorKind::notSupported:
      return "not supported";
    case ErrorKind::invalidName:
      return "invalid argument";
    case ErrorKind::deviceFolder:
      return "the system's device folder is not for files";
    case ErrorKind::portBusy:
      return "busy: another program has the port open";
    case ErrorKind::notSerialPort:
      return "not a serial port";
    case ErrorKind::isTerminal:
      return "the terminal this program runs on, not a line to a board";
    case ErrorKind::lineHungUp:
      return "the line hung up";
    case ErrorKind::other:
      break;
  }
  return {};
}

// The view may point into the error itself, so it must not be kept longer than the error.
std::string_view errorText(const Error& error) {
  return error.text.empty() ? fixedText(error.kind) : std::string_view(error.text);
}

std::string operationText(std::string_view operation, std::optional<std::string_view> name,
                          const Error& error) {
  std::string text(operation);
  if (name) {
    if (!text.empty()) text += ' ';
    text += *name;
  }
  if (!text.empty() || name) text += ": ";
  text += errorText(error);
  return text;
}

}  // namespace platform
