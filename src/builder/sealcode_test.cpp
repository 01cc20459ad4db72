// SPDX-License-Identifier: Apache-2.0
#include "builder/sealcode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "checksum/known_answers.h"

namespace builder {
namespace {

using checksum::bytes;

TEST(CalSealcode, KnownAnswers) {
  for (const checksum::KnownAnswer& c : checksum::kKnownAnswers) {
    EXPECT_EQ(calSealcode("sum32", bytes(c.data)), c.sum32) << c.data;
    EXPECT_EQ(calSealcode("crc32", bytes(c.data)), c.crc32) << c.data;
  }
}

TEST(CalSealcode, SumWrapsModulo2To32) {
  // 16,843,009 times 255 is 4,294,967,295, the largest 32-bit value. One more 0xFF passes 2^32 by
  // 254, which leaves 0xFE.
  std::vector<std::uint8_t> data(16'843'009, 0xFF);
  EXPECT_EQ(calSealcode("sum32", data), 0xFFFFFFFFu);
  data.push_back(0xFF);
  EXPECT_EQ(calSealcode("sum32", data), 0x000000FEu);
}

TEST(CalSealcode, PiecesGiveTheWholeResult) {
  std::string data;
  // The cast keeps the low 8 bits; as 7 is odd, every byte value turns up within 256 steps.
  for (int i = 0; i < 5000; ++i) data += static_cast<char>(i * 7 + 3);
  for (const char* method : {"sum32", "crc32"}) {
    Sealcode code = startSealcode(method);
    // Pieces of 1, 3, 7, 15 bytes and so on start at 0, 1, 4, 11; substr shortens the last one to
    // what is left.
    for (std::size_t at = 0, step = 1; at < data.size(); at += step, step = step * 2 + 1) {
      updateSealcode(code, bytes(data.substr(at, step)));
    }
    EXPECT_EQ(finishSealcode(code), calSealcode(method, bytes(data))) << method;
  }
}

TEST(CalSealcode, UnknownWordsGiveZeroAndOneMessagePerCall) {
  for (const char* word : {"SUM32", "Crc32", "sum32 ", " crc32", "", "md5"}) {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(calSealcode(word, bytes("abc")), 0u);
    // Comparing the whole captured text also proves that the message comes once and without a line
    // end.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), std::string("unKown type: ") + word);
  }
}

}  // namespace
}  // namespace builder
