// SPDX-License-Identifier: Apache-2.0
// What ends the check of a file, and the text the user reads of it.
#pragma once

#include <optional>
#include <string>

#include "platform/error.h"

namespace checker {

enum class FailureKind {
  system,       // an operation failed, or the file is no upgrade file: the error says why
  refused,      // the checker's own reason, in the error's text
  fileChanged,  // the file changed while it was read
  outOfMemory,
};

struct Failure {
  FailureKind kind = FailureKind::system;
  std::string operation;            // "open", "read", "extract to", …; empty: the error alone
  std::optional<std::string> name;  // none: the file checked, which goes without saying
  platform::Error error;
  bool operator==(const Failure&) const = default;
};

inline constexpr const char* kChanged = "the file changed while it was read";

// An operation on a file that failed, as the system or the checker says.
inline Failure operationFailure(std::string operation, std::optional<std::string> name,
                                platform::Error error) {
  return {FailureKind::system, std::move(operation), std::move(name), std::move(error)};
}
// The file itself is refused, or the operation on it, in the system's words.
inline Failure systemFailure(platform::Error error) {
  return {FailureKind::system, {}, std::nullopt, std::move(error)};
}
inline Failure refusal(std::string reason) {
  return {FailureKind::refused, {}, std::nullopt, platform::otherError(std::move(reason))};
}
inline Failure failureOf(FailureKind kind) {
  return {kind, {}, std::nullopt, {}};
}

// "operation name: text", "operation: text" for the file checked, or the
// text alone.
std::string failureText(const Failure& failure);

}  // namespace checker
