// SPDX-License-Identifier: Apache-2.0
#include "checker/failure.h"

namespace checker {

std::string failureText(const Failure& failure) {
  switch (failure.kind) {
    // A Failure made by failureOf has an empty operation and error, so the kind must supply the
    // text.
    case FailureKind::fileChanged:
      return kChanged;
    case FailureKind::outOfMemory:
      return "out of memory";
    case FailureKind::system:
    case FailureKind::refused:
      break;
  }
  return platform::operationText(failure.operation, failure.name, failure.error);
}

}  // namespace checker
