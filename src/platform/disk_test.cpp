// SPDX-License-Identifier: Apache-2.0
// A handle of a thread's own (DiskFile::reopenForThread), on the memory disk
// and on a real file: the same bytes as the first handle, and never those of
// another file that took the name since.
#include "platform/disk.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "memory_disk.h"

#ifndef _WIN32
#include <sys/resource.h>
#include <sys/stat.h>
#endif

namespace platform {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Byte i is i * 7 + seed, cut to 8 bits. Two patterns of different small seeds differ at each
// offset, so a single byte read from the wrong file shows: with seeds 1 and 2, offset 0 holds 1 or
// 2.
Bytes pattern(std::size_t size, std::uint8_t seed) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + seed);
  return bytes;
}

// Reads [offset, offset + size) with readAt, as the checker's threads do.
Bytes readRange(DiskFile& file, std::uint64_t offset, std::size_t size) {
  Bytes bytes(size);
  std::size_t done = 0;
  // One readAt may give less than was asked, so the loop asks for the rest from where it stopped.
  // An error ends it just as the end of the file does.
  while (done < size) {
    auto got = file.readAt(offset + done, std::span(bytes).subspan(done));
    if (!got || *got == 0) break;
    done += *got;
  }
  // Cut to what was read, so that a short read shows as a difference in size.
  bytes.resize(done);
  return bytes;
}

// Each case opens "f", changes the disk, and only then asks for a second handle. That must succeed
// while "f" still leads to the opened file, and fail once it leads elsewhere or nowhere.
TEST(ReopenForThread, ReadsTheSameFileOnlyWhileTheNameLeadsToIt) {
  const Bytes first = pattern(10000, 1), other = pattern(10000, 2);
  struct Case {
    const char* what;
    // A plain function pointer is enough, because the lambdas in the table capture nothing.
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
         // The name can be opened again here, but it leads to the other file's bytes, so finding
         // the name is not enough.
         disk.symlink("f", "other");
       },
       false},
  };
  for (const Case& c : cases) {
    // A new disk for each case, so that no change reaches the next one.
    testing::MemoryDisk disk;
    disk.add("f", first);
    // A second name for the same file; removing it must not count as a change of "f".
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
    // Ten bytes are asked for where one is left: the first read gives the byte at 9999, the next
    // gives 0 at 10000.
    EXPECT_EQ(readRange(**own, 9999, 10), Bytes{first.back()}) << c.what;
    EXPECT_EQ(readRange(**own, 10000, 10), Bytes{}) << c.what;
  }
}

// Neither file was opened for reading by a name, so there is nothing to open again.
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
    // Clears what an earlier process of the same number may have left; a missing file is no error
    // to remove.
    std::filesystem::remove(name);
  }
  ~TemporaryName() { std::filesystem::remove(name); }
};

void writeFile(const std::string& name, const Bytes& bytes) {
  // The stream is a temporary, so it is flushed and closed at the end of this statement and the
  // file can be read on return.
  std::ofstream(name, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

TEST(ReopenForThread, OnTheRealDiskReadsTheFileThatWasOpened) {
  const Bytes first = pattern(300000, 3), other = pattern(300000, 4);
  const TemporaryName name("f"), replacement("g");
  writeFile(name.name, first);
  // Declared after both names and so destroyed before them: the handle is closed when their
  // destructors remove the files.
  auto file = realDisk().openRegularForReading(name.name).value();
  {
    // The block closes this handle before the rename below, leaving only the first one open.
    auto own = file->reopenForThread();
    ASSERT_TRUE(own) << errorText(own.error());
    EXPECT_EQ(readRange(**own, 100000, 200000), Bytes(first.begin() + 100000, first.end()));
    EXPECT_EQ(readRange(*file, 0, 100000), Bytes(first.begin(), first.begin() + 100000));
    EXPECT_EQ(readRange(**own, 0, 7), Bytes(first.begin(), first.begin() + 7));
    EXPECT_EQ(readRange(**own, first.size(), 7), Bytes{});
  }
  // Another file over the name: POSIX lets it, Windows refuses it while the
  // file is open. Either way a new handle reads the first file or none.
  writeFile(replacement.name, other);
  // With an error code, a refused rename does not throw. The result is not checked, since both
  // outcomes are allowed.
  std::error_code ignored;
  std::filesystem::rename(replacement.name, name.name, ignored);
  // Having no handle is a valid result, so only one that was given is read.
  if (auto own = file->reopenForThread()) {
    EXPECT_EQ(readRange(**own, 0, first.size()), first);
  }
  // The first handle stays on the file it opened, whatever became of the name.
  EXPECT_EQ(readRange(*file, 0, first.size()), first);
}

// ---- Every system failure that callers tell apart has its kind ----------------

template <class T>
std::optional<ErrorKind> kindOf(const Result<T>& result) {
  // Success has no kind, so an action that should fail but works shows up as a mismatch.
  if (result) return std::nullopt;
  return result.error().kind;
}

#ifndef _WIN32
// Writes past a file size limit of 1 KiB, set for the write alone.
std::optional<ErrorKind> writePastSizeLimit(Disk& disk, const std::string& name) {
  auto file = disk.openForWriting(name);
  if (!file) return file.error().kind;
  rlimit old{};
  ::getrlimit(RLIMIT_FSIZE, &old);
  rlimit low = old;
  // Only the soft limit is lowered. The hard limit stays, so the old value can be set again
  // without privileges.
  low.rlim_cur = 1024;
  // By default this signal ends the process; when it is ignored, the write past the limit fails
  // with an error instead.
  auto* oldSignal = std::signal(SIGXFSZ, SIG_IGN);
  ::setrlimit(RLIMIT_FSIZE, &low);
  const std::vector<std::uint8_t> bytes(4096);
  // A write that crosses the limit may be cut to what still fits, here 1024 of 4096 bytes, and
  // count as a success. The loop therefore writes on until one fails.
  Result<std::size_t> wrote = (*file)->writeSome(bytes);
  while (wrote && *wrote > 0) wrote = (*file)->writeSome(bytes);
  ::setrlimit(RLIMIT_FSIZE, &old);
  // Limit and signal handling belong to the whole process, so both are put back before returning.
  std::signal(SIGXFSZ, oldSignal);
  return kindOf(wrote);
}
#endif

// The names the cases use, staged on either disk: "file", "dir", "fifo",
// "device", "link" (to "file"); "missing" is not there.
struct Staged {
  Disk& disk;
  // Turns a short name such as "dir" into the name to use on this disk.
  std::function<std::string(const std::string&)> path;
};

// Runs one table of actions on both disks, so that the memory disk reports the same kinds as the
// system it stands in for. Rows that a system or the memory disk cannot stage are skipped by their
// flags.
TEST(ErrorKinds, EachSystemFailureHasItsKindOnTheRealDiskAndInMemory) {
  using Action = std::function<std::optional<ErrorKind>(Staged&)>;
  struct Case {
    const char* what;
    Action action;
    ErrorKind kind;
    bool onWindows = true;  // the system has such a thing
    bool inMemory = true;   // the memory disk stages it
  };
  auto openRegular = [](const char* name) -> Action {
    // The copy captures the pointer only, which is enough because the names passed are string
    // literals.
    return [=](Staged& s) { return kindOf(s.disk.openRegularForReading(s.path(name))); };
  };
  auto openWriting = [](const char* name) -> Action {
    return [=](Staged& s) { return kindOf(s.disk.openForWriting(s.path(name))); };
  };
  const Case cases[] = {
      {"a missing file, read",
       [](Staged& s) { return kindOf(s.disk.openForReading(s.path("missing"))); },
       ErrorKind::notFound},
      {"a missing file, as a regular one", openRegular("missing"), ErrorKind::notFound},
      {"a directory, as a regular file", openRegular("dir"), ErrorKind::isDirectory},
      {"a directory, for writing", openWriting("dir"), ErrorKind::isDirectory},
      {"a FIFO, as a regular file", openRegular("fifo"), ErrorKind::notRegularFile, false},
      {"a device, as a regular file", openRegular("device"), ErrorKind::notRegularFile, false},
      {"a link, for writing", openWriting("link"), ErrorKind::isSymbolicLink, false},
      {"a file held by another run",
       [](Staged& s) {
         // Held in a local, so the file is still open, and claimed, during the second open.
         auto held = s.disk.openForWriting(s.path("file"));
         if (!held) return kindOf(held);
         return kindOf(s.disk.openForWriting(s.path("file")));
       },
       ErrorKind::heldByAnotherRun},
#ifndef _WIN32
      {"past the file size limit",
       [](Staged& s) { return writePastSizeLimit(s.disk, s.path("big")); }, ErrorKind::tooLarge,
       false, false},
#endif
  };

  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("fwsealcode-kinds-" + std::to_string(processId()));
  // Removes a leftover folder of the same process number, which would otherwise mix its files with
  // these.
  std::filesystem::remove_all(folder);
  std::filesystem::create_directory(folder);
  writeFile((folder / "file").string(), {1, 2, 3});
  std::filesystem::create_directory(folder / "dir");
#ifndef _WIN32
  // Nothing ever opens this FIFO for writing, so an open that waited for a writer would hang the
  // test.
  ASSERT_EQ(::mkfifo((folder / "fifo").c_str(), 0644), 0);
  // The target is relative, so it is resolved from the link's own folder and leads to the "file"
  // made above.
  std::filesystem::create_symlink("file", folder / "link");
  const bool onWindows = false;
#else
  const bool onWindows = true;
#endif
  // No device is made in the folder; that name leads to /dev/null instead.
  Staged real{realDisk(), [&](const std::string& name) {
                return name == "device" ? std::string("/dev/null") : (folder / name).string();
              }};

  for (const Case& c : cases) {
    if (onWindows && !c.onWindows) continue;
    EXPECT_EQ(c.action(real), c.kind) << "real disk: " << c.what;
    if (!c.inMemory) continue;
    // The memory disk is new for each case, while the real folder serves them all, so an action
    // must leave the staged names there as they were.
    testing::MemoryDisk memory;
    memory.add("file", {1, 2, 3});
    memory.add("dir", {}, FileKind::directory);
    memory.add("fifo", {}, FileKind::other);
    memory.add("device", {}, FileKind::other);
    memory.symlink("link", "file");
    Staged inMemory{memory, [](const std::string& name) { return name; }};
    EXPECT_EQ(c.action(inMemory), c.kind) << "memory disk: " << c.what;
  }
  std::filesystem::remove_all(folder);
}

// The texts users read: the system's where it spoke, else the kind's own.
TEST(ErrorKinds, TextsAreTheSystemsOrTheKindsOwn) {
  EXPECT_EQ(errorText(errorOf(ErrorKind::isDirectory)), "is a directory");
  EXPECT_EQ(errorText({ErrorKind::isDirectory, "Is a directory"}), "Is a directory");
  EXPECT_EQ(errorText(otherError("no room")), "no room");
  EXPECT_EQ(fixedText(ErrorKind::other), "");
  const Error missing = fileNotFound();
  EXPECT_EQ(missing.kind, ErrorKind::notFound);
  EXPECT_FALSE(missing.text.empty());
  EXPECT_EQ(operationText("open", "a b", otherError("x")), "open a b: x");
  EXPECT_EQ(operationText("open", "", otherError("x")), "open : x");
  EXPECT_EQ(operationText("read", std::nullopt, otherError("x")), "read: x");
  EXPECT_EQ(operationText("", std::nullopt, otherError("x")), "x");
  // A port's failure is told after its name, an empty one too.
  EXPECT_EQ(operationText("", "COM3", otherError("x")), "COM3: x");
  EXPECT_EQ(operationText("", "", otherError("x")), ": x");
}

}  // namespace
}  // namespace platform
