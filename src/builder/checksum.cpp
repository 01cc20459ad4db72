#include "builder/checksum.h"

#include <string>

#include "builder/kernels.h"
#include "platform/platform.h"

namespace builder {

Method methodFromWord(std::string_view word) {
  if (word == "sum32") return Method::sum32;
  if (word == "crc32") return Method::crc32;
  return Method::unknown;
}

std::uint32_t sumArr(std::span<const std::uint8_t> data) {
  return activeKernels().sum32(0, data.data(), data.size());
}

Sealcode startSealcode(std::string_view methodWord) {
  return {methodWord, methodFromWord(methodWord), 0};
}

void updateSealcode(Sealcode& code, std::span<const std::uint8_t> data) {
  switch (code.method) {
    case Method::sum32:
      code.value += sumArr(data);  // the sum of the parts, modulo 2^32
      break;
    case Method::crc32:
      code.value = activeKernels().crc32(code.value, data.data(), data.size());
      break;
    case Method::unknown:
      break;
  }
}

std::uint32_t finishSealcode(const Sealcode& code) {
  if (code.method == Method::unknown) {
    std::string message = "unKown type: ";
    message += code.methodWord;
    platform::writeStderr(message);  // one piece, no line end
  }
  return code.value;
}

std::uint32_t calSealcode(std::string_view methodWord, std::span<const std::uint8_t> data) {
  Sealcode code = startSealcode(methodWord);
  updateSealcode(code, data);
  return finishSealcode(code);
}

}  // namespace builder
