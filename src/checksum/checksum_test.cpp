// SPDX-License-Identifier: Apache-2.0
#include "checksum/checksum.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "checksum/known_answers.h"

namespace checksum {
namespace {

TEST(Checksum, KnownAnswersAndPieces) {
  for (const KnownAnswer& c : kKnownAnswers) {
    EXPECT_EQ(compute(Method::sum32, bytes(c.data)), c.sum32) << c.data;
    EXPECT_EQ(compute(Method::crc32, bytes(c.data)), c.crc32) << c.data;
    for (Method method : {Method::sum32, Method::crc32}) {
      // Both ends are included, so each method also meets an empty first piece and an empty second
      // one.
      for (std::size_t split = 0; split <= c.data.size(); ++split) {
        std::span<const std::uint8_t> all = bytes(c.data);
        std::uint32_t a = compute(method, all.first(split));
        EXPECT_EQ(update(method, a, all.subspan(split)), compute(method, all));
        EXPECT_EQ(combine(method, a, compute(method, all.subspan(split)), c.data.size() - split),
                  compute(method, all));
      }
    }
  }
  EXPECT_EQ(compute(Method::unknown, bytes("abc")), 0u);
}

TEST(Crc32Combine, GivesTheCrcOfTheJoinedBytes) {
  std::vector<std::uint8_t> data(70000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 131 + 7);
  // The last split leaves no bytes for b: its CRC is 0 and the factor is x^0, so the combination
  // must return a unchanged.
  for (std::size_t split : {0u, 1u, 7u, 512u, 4096u, 65536u, 70000u}) {
    std::span<const std::uint8_t> all(data);
    std::uint32_t a = compute(Method::crc32, all.first(split));
    std::uint32_t b = compute(Method::crc32, all.subspan(split));
    EXPECT_EQ(crc32Combine(a, b, crc32LengthFactor(data.size() - split)),
              compute(Method::crc32, all))
        << split;
  }
}

}  // namespace
}  // namespace checksum
