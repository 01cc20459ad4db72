/*
 * Checks baseName against a table of paths, and the byte order words and stored checksum forms
 * against fixed values.
 */
#include "builder/names.h"

#include <gtest/gtest.h>

namespace builder {
namespace {

TEST(BaseName, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},
      {"app.bin", "app.bin"},
      {"dir\\app.bin", "app.bin"},
      {"dir/app.bin", "app.bin"},
      {"fw/sub\\app.bin", "app.bin"},
      {"dir/app.bin///", "app.bin"},
      {"C:app.bin", "app.bin"},
      {"C:\\fw\\app.bin", "app.bin"},
      {"c:/fw/app.bin", "app.bin"},
      {"7:app.bin", "app.bin"},
      {"中:app.bin", "app.bin"},
      {"\\\\host\\share\\fw\\app.bin", "app.bin"},
      {"//host/share/app.bin", "app.bin"},
      {"\\\\.\\C:\\fw\\app.bin", "app.bin"},
      {"\\\\?\\C:\\app.bin", "app.bin"},
      {"\\??\\C:\\app.bin", "app.bin"},
      {"\\\\?\\UNC\\host\\share\\app.bin", "app.bin"},
      {"\\\\.\\unc\\host\\share\\app.bin", "app.bin"},
      {"\\\\.\\COM1", "\\"},
      {"C:\\", "\\"},
      {"C:", "\\"},
      {"\\\\host\\share", "\\"},
      {"\\\\host\\share\\", "\\"},
      {"\\\\?\\UNC\\host\\share", "\\"},
      {"/", "\\"},
      {"\\", "\\"},
      {"///", "\\"},
      {"\\\\host", "host"},
      {"/abs/path/fw.img", "fw.img"},
      {"固件/升级.bin", "升级.bin"},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(baseName(name), expected) << name;
}

TEST(ChecksumLayout, BytesAndTagFollowTheByteOrder) {
  // 294 is 0x00000126, so its lowest byte, 26, comes first in little-endian order and last in
  // big-endian order.
  EXPECT_EQ(checksumTag(294, ByteOrder::little), "26010000");
  EXPECT_EQ(checksumTag(294, ByteOrder::big), "00000126");
  EXPECT_EQ(checksumTag(0x352441C2, ByteOrder::big), "352441c2");
  EXPECT_EQ(checksumTag(0x352441C2, ByteOrder::little), "c2412435");
  EXPECT_EQ(checksumTag(0, ByteOrder::little), "00000000");
  auto big = checksumBytes(0x9E83486D, ByteOrder::big);
  EXPECT_EQ(big, (std::array<std::uint8_t, 4>{0x9e, 0x83, 0x48, 0x6d}));
}

TEST(ChecksumLayout, OnlyExactBigSelectsBigEndian) {
  EXPECT_EQ(byteOrderFromWord("big"), ByteOrder::big);
  // Near misses in case, length and a trailing space, to show that the word is neither trimmed nor
  // folded.
  for (const char* word : {"little", "BIG", "Big", "", "big ", "bi"}) {
    EXPECT_EQ(byteOrderFromWord(word), ByteOrder::little) << word;
  }
}

}  // namespace
}  // namespace builder
