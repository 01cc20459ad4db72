// SPDX-License-Identifier: Apache-2.0
// The writer's checksums, by the method word as it was typed: a word that
// names neither method gives 0 after a message on standard error.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "checksum/checksum.h"

namespace builder {

std::uint32_t sumArr(std::span<const std::uint8_t> data);

// A checksum over data that arrives in pieces. finishSealcode gives the value;
// for an unrecognised method word it writes "unKown type: " and the word on
// standard error, and the value is 0.
struct Sealcode {
  std::string_view methodWord;
  checksum::Method method;
  std::uint32_t value;
};
Sealcode startSealcode(std::string_view methodWord);
void updateSealcode(Sealcode& code, std::span<const std::uint8_t> data);
std::uint32_t finishSealcode(const Sealcode& code);

// The checksum of data by the method word, in one call.
std::uint32_t calSealcode(std::string_view methodWord, std::span<const std::uint8_t> data);

}  // namespace builder
