// SPDX-License-Identifier: Apache-2.0
// What the Windows files of the platform layer share: handles, names and
// errors as kernel32 has them, and the serial port that a console event
// puts back.
#pragma once

#include <windows.h>

#include <expected>
#include <optional>
#include <string>

#include "platform/platform.h"

namespace platform::win32 {

HANDLE nativeHandle(const File& file);
bool holdsNul(const std::string& name);
std::unexpected<Error> failure(ErrorKind kind);
// A name as the system gets it: exactly what was typed, lone surrogates
// included, or none when no UTF-16 name corresponds (an invalidName).
std::optional<std::wstring> wideName(const std::string& name);
std::string narrow(const wchar_t* text, std::size_t length);
// The system's text for the code, with the kind of the few that callers
// tell apart.
Error systemError(DWORD code);
std::unexpected<Error> systemFailure(DWORD code);
std::unexpected<Error> lastErrorFailure();
bool runningUnderWine();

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
PortRecord& portRecord();

}  // namespace platform::win32
