// SPDX-License-Identifier: Apache-2.0
#include "builder/sealcode.h"

#include <string>

#include "platform/platform.h"

namespace builder {

std::uint32_t sumArr(std::span<const std::uint8_t> data) {
  return checksum::compute(checksum::Method::sum32, data);
}

// The word is kept as a view, so its text must outlive the Sealcode.
Sealcode startSealcode(std::string_view methodWord) {
  return {methodWord, checksum::methodFromWord(methodWord), 0};
}

void updateSealcode(Sealcode& code, std::span<const std::uint8_t> data) {
  code.value = checksum::update(code.method, code.value, data);
}

// The code is left unchanged and the message is written at every call, so call it once for each
// checksum.
std::uint32_t finishSealcode(const Sealcode& code) {
  if (code.method == checksum::Method::unknown) {
    std::string message = "unKown type: ";
    message += code.methodWord;
    platform::writeStderr(message);  // one piece, no line end
  }
  return code.value;
}

std::uint32_t calSealcode(std::string_view methodWord, std::span<const std::uint8_t> data) {
  Sealcode code = startSealcode(methodWord);
  if (code.method == checksum::Method::sum32) {
    code.value = sumArr(data);
  } else {
    updateSealcode(code, data);
  }
  return finishSealcode(code);
}

}  // namespace builder
