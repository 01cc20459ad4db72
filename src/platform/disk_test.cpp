// A handle of a thread's own (DiskFile::reopenForThread), on the memory disk
// and on a real file: the same bytes as the first handle, and never those of
// another file that took the name since.
#include "platform/disk.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "memory_disk.h"

namespace platform {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes pattern(std::size_t size, std::uint8_t seed) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + seed);
  return bytes;
}

// Reads [offset, offset + size) with readAt, as the checker's threads do.
Bytes readRange(DiskFile& file, std::uint64_t offset, std::size_t size) {
  Bytes bytes(size);
  std::size_t done = 0;
  while (done < size) {
    auto got = file.readAt(offset + done, std::span(bytes).subspan(done));
    if (!got || *got == 0) break;
    done += *got;
  }
  bytes.resize(done);
  return bytes;
}

TEST(ReopenForThread, ReadsTheSameFileOnlyWhileTheNameLeadsToIt) {
  const Bytes first = pattern(10000, 1), other = pattern(10000, 2);
  struct Case {
    const char* what;
    void (*change)(testing::MemoryDisk&);
    bool reopens;
  };
  const Case cases[] = {
      {"unchanged", [](testing::MemoryDisk&) {}, true},
      {"hard link removed", [](testing::MemoryDisk& disk) { (void)disk.removeName("link"); }, true},
      {"replaced", [](testing::MemoryDisk& disk) { (void)disk.renameReplacing("other", "f"); },
       false},
      {"removed", [](testing::MemoryDisk& disk) { (void)disk.removeName("f"); }, false},
      {"a link to another file now",
       [](testing::MemoryDisk& disk) {
         (void)disk.removeName("f");
         disk.symlink("f", "other");
       },
       false},
  };
  for (const Case& c : cases) {
    testing::MemoryDisk disk;
    disk.add("f", first);
    disk.hardLink("link", "f");
    disk.add("other", other);
    auto file = disk.openRegularForReading("f").value();
    c.change(disk);
    auto own = file->reopenForThread();
    ASSERT_EQ(own.has_value(), c.reopens) << c.what;
    if (!own) continue;
    // Both handles read at once, each at its own offsets.
    EXPECT_EQ(readRange(**own, 5000, 5000), Bytes(first.begin() + 5000, first.end())) << c.what;
    EXPECT_EQ(readRange(*file, 0, 5000), Bytes(first.begin(), first.begin() + 5000)) << c.what;
    EXPECT_EQ(readRange(**own, 9999, 10), Bytes{first.back()}) << c.what;
    EXPECT_EQ(readRange(**own, 10000, 10), Bytes{}) << c.what;
  }
}

TEST(ReopenForThread, RefusesFilesNotOpenedForReadingByAName) {
  testing::MemoryDisk disk;
  EXPECT_FALSE(disk.createNewFile("out").value()->reopenForThread());
  EXPECT_FALSE(disk.openStandardOutput().value()->reopenForThread());
}

// A temporary file of the real disk, of this process, removed when the test ends.
struct TemporaryName {
  std::string name;
  explicit TemporaryName(const std::string& suffix)
      : name((std::filesystem::temp_directory_path() /
              ("fwsealcode-reopen-" + std::to_string(processId()) + "-" + suffix))
                 .string()) {
    std::filesystem::remove(name);
  }
  ~TemporaryName() { std::filesystem::remove(name); }
};

void writeFile(const std::string& name, const Bytes& bytes) {
  std::ofstream(name, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

TEST(ReopenForThread, OnTheRealDiskReadsTheFileThatWasOpened) {
  const Bytes first = pattern(300000, 3), other = pattern(300000, 4);
  const TemporaryName name("f"), replacement("g");
  writeFile(name.name, first);
  auto file = realDisk().openRegularForReading(name.name).value();
  {
    auto own = file->reopenForThread();
    ASSERT_TRUE(own) << own.error();
    EXPECT_EQ(readRange(**own, 100000, 200000), Bytes(first.begin() + 100000, first.end()));
    EXPECT_EQ(readRange(*file, 0, 100000), Bytes(first.begin(), first.begin() + 100000));
    EXPECT_EQ(readRange(**own, 0, 7), Bytes(first.begin(), first.begin() + 7));
    EXPECT_EQ(readRange(**own, first.size(), 7), Bytes{});
  }
  // Another file over the name: POSIX lets it, Windows refuses it while the
  // file is open. Either way a new handle reads the first file or none.
  writeFile(replacement.name, other);
  std::error_code ignored;
  std::filesystem::rename(replacement.name, name.name, ignored);
  if (auto own = file->reopenForThread()) {
    EXPECT_EQ(readRange(**own, 0, first.size()), first);
  }
  EXPECT_EQ(readRange(*file, 0, first.size()), first);
}

}  // namespace
}  // namespace platform
