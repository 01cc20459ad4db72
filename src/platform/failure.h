// SPDX-License-Identifier: Apache-2.0
// What ends a run, or the work on one file, in every program: an operation
// that failed and on what, or a reason of the program's own; and the text
// that users read of it.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"

namespace platform {

enum class FailureKind {
  system,       // an operation failed, as the error says
  refused,      // the program's own reason, in the error's text
  fileChanged,  // the file changed while it was read
  outOfMemory,
};

struct Failure {
  FailureKind kind = FailureKind::system;
  std::string operation;            // "open", "read", "extract to", …; empty: the error alone
  std::optional<std::string> name;  // none: the file at hand, which goes without saying
  Error error;
  // The writer's own calls, innermost first, as active where the failure
  // arose; its panic report lists them. Empty elsewhere.
  std::vector<std::string> calls;
  // Where the run was, said first: the sender's place in its transfer.
  std::string during;
  bool operator==(const Failure&) const = default;
};

template <class T>
using Attempt = std::expected<T, Failure>;

inline constexpr const char* kFileChanged = "the file changed while it was read";

// An operation on a file that failed, in the system's words or the program's.
inline Failure operationFailure(std::string operation, std::optional<std::string> name,
                                Error error) {
  return {FailureKind::system, std::move(operation), std::move(name), std::move(error), {}, {}};
}
// The error alone.
inline Failure systemFailure(Error error) {
  return {FailureKind::system, {}, std::nullopt, std::move(error), {}, {}};
}
inline Failure refusal(std::string reason) {
  return {FailureKind::refused, {}, std::nullopt, otherError(std::move(reason)), {}, {}};
}
inline Failure failureOf(FailureKind kind) {
  return {kind, {}, std::nullopt, {}, {}, {}};
}

// "operation name: text", "operation: text" for the file at hand, "name:
// text" for no operation, or the text alone; the fixed text of a file that
// changed or of memory that ran out. After "during: " where that is given.
std::string failureText(const Failure& failure);

}  // namespace platform
