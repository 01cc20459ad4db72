// SPDX-License-Identifier: Apache-2.0
#include "layout/names.h"

#include <gtest/gtest.h>

namespace layout {
namespace {

// The rows cover both separators, alone and mixed, and drive, UNC and device prefixes. A prefix
// with nothing after it gives a single backslash, while \\host, which lacks a share, is no prefix
// and gives host.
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
  // The left side is a std::string, so the comparison is of characters and not of pointers.
  for (const auto& [name, expected] : cases) EXPECT_EQ(baseName(name), expected) << name;
}

TEST(NameClues, MethodFromTheEndAndTagFromFinalNames) {
  using checksum::Method;
  struct Case {
    const char* name;
    bool parses;
    Method method;
    // A null pointer stands for a name that is accepted but carries no tag.
    const char* tag;
  };
  const Case cases[] = {
      {"fw/app.bin.crc32[3fcd1896]", true, Method::crc32, "3fcd1896"},
      {"app.bin.sum32[26010000]", true, Method::sum32, "26010000"},
      {"C:\\out\\app.bin.sum32", true, Method::sum32, nullptr},
      {"app.bin", true, Method::unknown, nullptr},
      {"app.crc32.bin", true, Method::unknown, nullptr},
      {"app.bin.crc32[3FCD1896]", false, Method::unknown, nullptr},  // the tool writes lowercase
      {"app.bin.crc32[3fcd189]", false, Method::unknown, nullptr},
      {"app.bin.CRC32[00000000]", false, Method::unknown, nullptr},
      {"app.bin.crc32]", false, Method::unknown, nullptr},
      {"backup[old]", false, Method::unknown, nullptr},
      {"[]", false, Method::unknown, nullptr},
  };
  for (const Case& c : cases) {
    auto clues = nameClues(c.name);
    // A mismatch here ends the whole test, so the rows after it are not tried.
    ASSERT_EQ(clues.has_value(), c.parses) << c.name;
    // A name refused as expected has no clues to compare.
    if (!clues) continue;
    EXPECT_EQ(clues->method, c.method) << c.name;
    EXPECT_EQ(clues->tag.has_value(), c.tag != nullptr) << c.name;
    if (c.tag) {
      EXPECT_EQ(*clues->tag, c.tag) << c.name;
    }
  }
}

}  // namespace
}  // namespace layout
