// SPDX-License-Identifier: Apache-2.0
#include "platform/failure.h"

namespace platform {

namespace {

std::string whatFailed(const Failure& failure) {
  switch (failure.kind) {
    case FailureKind::fileChanged:
      return kFileChanged;
    case FailureKind::outOfMemory:
      return "out of memory";
    case FailureKind::system:
    case FailureKind::refused:
      break;
  }
  return operationText(failure.operation, failure.name, failure.error);
}

}  // namespace

std::string failureText(const Failure& failure) {
  if (failure.during.empty()) return whatFailed(failure);
  return failure.during + ": " + whatFailed(failure);
}

}  // namespace platform
