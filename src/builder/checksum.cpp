/*
 * Computes sum32 and crc32 checksums piece by piece, and joins the CRCs of adjacent parts without
 * reading their bytes again. A Sealcode carries the method and the running value from
 * startSealcode through the updateSealcode calls to finishSealcode; calSealcode runs all three
 * over one span. For joining, crc32LengthFactor turns the second part's length into a multiplier
 * that crc32Combine applies to the first part's CRC.
 */
#include "builder/checksum.h"

#include <array>
#include <string>

#include "builder/kernels.h"
#include "platform/platform.h"

namespace builder {
namespace {

constexpr std::uint32_t kReflectedPolynomial = 0xEDB88320u;

// a times b modulo the polynomial, both in the reflected bit order.
constexpr std::uint32_t multiplyModP(std::uint32_t a, std::uint32_t b) {
  std::uint32_t product = 0;
  // Bit 31 is x^0, so the loop climbs from the lowest power while b is multiplied by x each turn.
  for (std::uint32_t bit = 1u << 31; bit != 0; bit >>= 1) {
    if (a & bit) product ^= b;
    b = (b >> 1) ^ (kReflectedPolynomial & (0u - (b & 1u)));
  }
  return product;
}

// x^(2^k) modulo the polynomial; the powers repeat after 32 squarings.
constexpr std::array<std::uint32_t, 32> makePowers() {
  std::array<std::uint32_t, 32> powers{};
  powers[0] = 1u << 30;  // x^1
  for (std::size_t k = 1; k < 32; ++k) powers[k] = multiplyModP(powers[k - 1], powers[k - 1]);
  return powers;
}

constexpr std::array<std::uint32_t, 32> kPowers = makePowers();

}  // namespace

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
    // The value stays 0; finishSealcode reports the word.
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

// The result is x^(8 length): for length 5, bits 0 and 2 select x^8 and x^32, which multiply to
// x^40.
std::uint32_t crc32LengthFactor(std::uint64_t length) {
  std::uint32_t factor = 1u << 31;                           // x^0
  for (std::size_t k = 3; length != 0; length >>= 1, ++k) {  // 8 length = length << 3
    if (length & 1) factor = multiplyModP(kPowers[k & 31], factor);
  }
  return factor;
}

// factorB must come from the length of B, the later part. If B is empty, the factor is x^0 and
// crcB is 0, so crcA comes back unchanged.
std::uint32_t crc32Combine(std::uint32_t crcA, std::uint32_t crcB, std::uint32_t factorB) {
  return multiplyModP(factorB, crcA) ^ crcB;
}

std::uint32_t calSealcode(std::string_view methodWord, std::span<const std::uint8_t> data) {
  Sealcode code = startSealcode(methodWord);
  updateSealcode(code, data);
  return finishSealcode(code);
}

}  // namespace builder
