// The checksum methods: sum32 (byte sum modulo 2^32) and crc32 (CRC-32/ISO-HDLC).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace builder {

enum class Method { sum32, crc32, unknown };

// Exact, case-sensitive match of "sum32" or "crc32".
Method methodFromWord(std::string_view word);

std::uint32_t sumArr(std::span<const std::uint8_t> data);

// A checksum over data that arrives in pieces. finishSealcode gives the value;
// for an unrecognised method word it writes "unKown type: " and the word on
// standard error, and the value is 0.
struct Sealcode {
  std::string_view methodWord;
  Method method;
  std::uint32_t value;
};
Sealcode startSealcode(std::string_view methodWord);
void updateSealcode(Sealcode& code, std::span<const std::uint8_t> data);
std::uint32_t finishSealcode(const Sealcode& code);

// CRC-32 of A followed by B, from the CRCs of A and B and the factor of B's
// length, x^(8 length) modulo the polynomial. Block CRCs combine into the
// image's CRC this way without a second run over the bytes.
std::uint32_t crc32LengthFactor(std::uint64_t length);
std::uint32_t crc32Combine(std::uint32_t crcA, std::uint32_t crcB, std::uint32_t factorB);

// The checksum of data by the method word, in one call.
std::uint32_t calSealcode(std::string_view methodWord, std::span<const std::uint8_t> data);

}  // namespace builder
