// SPDX-License-Identifier: Apache-2.0
// The build run against a file system in memory: the file's bytes against an
// independent model, and every failure staged at the byte where it hurts.
#include "builder/upgrade.h"

#include <gtest/gtest.h>

#include "builder/engine.h"
#include "builder/pieces.h"
#include "cli/options.h"
#include "format_model.h"
#include "memory_disk.h"

namespace builder {
namespace {

using Bytes = std::vector<std::uint8_t>;
using platform::testing::MemoryDisk;

// The model, given the command line's words: a block size of 0 or less
// writes the image whole.
Bytes modelFile(const Bytes& image, const std::string& method, bool big, std::int32_t block) {
  // The match is exact and case-sensitive; a word other than these two becomes Method::unknown
  // instead of failing here.
  const model::Method known = method == "sum32"   ? model::Method::sum32
                              : method == "crc32" ? model::Method::crc32
                                                  : model::Method::unknown;
  // The sign is tested before the cast because a negative size converted to an unsigned 64-bit
  // value would become an enormous block instead of meaning none.
  return model::upgradeFile(image, known, big ? model::ByteOrder::big : model::ByteOrder::little,
                            block > 0 ? static_cast<std::uint64_t>(block) : 0);
}

// Fills the image from a fixed-seed generator, so a given size yields the same bytes in each run
// and a shorter image is a prefix of a longer one. Tests can therefore rebuild an image and
// compare results exactly.
Bytes makeImage(std::size_t size) {
  Bytes image(size);
  std::uint32_t x = 12345;
  for (auto& byte : image) {
    // Unsigned arithmetic wraps modulo 2^32, which the sequence relies on. The first step from
    // 12345 gives 3554416254.
    x = x * 1103515245u + 12345u;
    // The low bits of such a generator repeat after short periods (the lowest just alternates), so
    // the byte comes from bits 23 to 30. For the first value, 3554416254 >> 23 is 423, and the
    // cast keeps 423 - 256 = 167.
    byte = static_cast<std::uint8_t>(x >> 23);
  }
  return image;
}

struct Outcome {
  std::expected<Finish, Failure> result;
  std::string stdoutText;
};

Outcome run(MemoryDisk& disk, const std::string& name, const std::string& method,
            const std::string& order, std::int32_t block) {
  ::testing::internal::CaptureStdout();
  auto result = ReadBinFile(disk, {name, method, cli::layoutOf({name, method, order, block})});
  return {std::move(result), ::testing::internal::GetCapturedStdout()};
}

std::string fatalText(const Outcome& outcome) {
  return outcome.result ? std::string("no fatal") : platform::failureText(outcome.result.error());
}

TEST(ReadBinFile, EveryLayoutMatchesTheModelWhateverTheReadsAndWritesReturn) {
  // The lengths straddle the block sizes below: 6, 7, 8 around 7 and 1023, 1024, 1025 around 1024.
  // 0 is the empty image, and 3000 ends in a partial block, 2 * 1024 + 952.
  const std::vector<std::size_t> lengths = {0, 1, 6, 7, 8, 1023, 1024, 1025, 3000};
  // 0 and -5 both ask for the whole image, 1 makes a block of each byte, and 2147483647, the
  // largest value the option type holds, is longer than any image here.
  const std::vector<std::int32_t> blocks = {0, -5, 1, 7, 1024, 2147483647};
  const std::vector<std::vector<std::size_t>> readSizes = {{}, {1}, {3, 1000}, {1024}};
  const std::vector<std::size_t> writeLimits = {SIZE_MAX, 1, 5};
  for (const char* method : {"sum32", "crc32"}) {
    for (bool big : {false, true}) {
      for (std::size_t length : lengths) {
        for (std::int32_t block : blocks) {
          for (const auto& reads : readSizes) {
            for (std::size_t writeLimit : writeLimits) {
              // Of the lengths above, just 3000 passes 1100. It still meets the small write limits
              // with the read patterns {} and {3, 1000}, and meets each block size and read
              // pattern when writes are unlimited.
              if (length > 1100 && (block == 1 || reads.size() == 1) && writeLimit != SIZE_MAX) {
                continue;  // byte-sized steps over big images add time, not cases
              }
              MemoryDisk disk;
              Bytes image = makeImage(length);
              disk.add("fw/app.bin", image);
              disk.faults.readSizes = reads;
              disk.faults.writeLimit = writeLimit;
              Outcome got = run(disk, "fw/app.bin", method, big ? "big" : "little", block);
              Bytes expected = modelFile(image, method, big, block);
              // The output name drops the input's directory, so fw/app.bin yields
              // app.bin.sum32[...]. The tag comes from the model's bytes, not from the run being
              // tested.
              std::string finalName =
                  std::string("app.bin.") + method + "[" + model::tag(expected) + "]";
              std::string where = std::string(method) + (big ? " big" : " little") +
                                  " L=" + std::to_string(length) + " B=" + std::to_string(block) +
                                  " write<=" + std::to_string(writeLimit);
              // The && keeps a failed result from being dereferenced. ASSERT ends the whole test
              // at the first bad combination, since the checks that follow would have no finished
              // file to compare.
              ASSERT_TRUE(got.result && *got.result == Finish::renamed) << where << fatalText(got);
              EXPECT_EQ(disk.content(finalName), expected) << where;
              EXPECT_FALSE(disk.content(std::string("app.bin.") + method)) << where;
              // The report line repeats the input name as given, directory included, and counts
              // the image's bytes, not the longer upgrade file's.
              EXPECT_EQ(got.stdoutText, "fw/app.bin " + std::to_string(length) + " " + method +
                                            " " + model::tag(expected) + "\n")
                  << where;
            }
          }
        }
      }
    }
  }
}

TEST(ReadBinFile, AFailedReadOrWriteAtAnyByteIsFatalAndLeavesNoFinalName) {
  const Bytes image = makeImage(3000);
  // One of readAt and writeAt is set in each case; the other stays empty, and its 0 in the failure
  // label is just a filler.
  struct Case {
    std::int32_t block;
    std::optional<std::uint64_t> readAt, writeAt;
    std::string text;
  };
  std::vector<Case> cases;
  // The offsets cover the first byte, both sides of the 1024 block boundary and the last byte of
  // the 3000-byte image.
  for (std::uint64_t at : {0u, 1u, 1023u, 1024u, 2999u}) {
    for (std::int32_t block : {0, 1024}) {
      cases.push_back({block, at, std::nullopt, "read fw/app.bin: read fault"});
    }
  }
  for (std::uint64_t at : {0u, 1u, 1024u, 1027u, 1028u, 3000u, 3003u, 3011u}) {
    for (std::int32_t block : {0, 1024}) {
      // With blocks, 3000 bytes make 3 blocks of up to 1024, so the file takes 3000 + 12 + 4 =
      // 3016 bytes; whole, it takes 3004. An offset past the end would never be written and the
      // run would succeed, so 3011 is used with blocks but skipped without.
      std::uint64_t total = block > 0 ? 3000 + 4 * 3 + 4 : 3004;
      if (at < total)
        cases.push_back({block, std::nullopt, at, "write app.bin.crc32: write fault"});
    }
  }
  for (const Case& c : cases) {
    MemoryDisk disk;
    disk.add("fw/app.bin", image);
    disk.faults.failReadAt = c.readAt;
    disk.faults.failWriteAt = c.writeAt;
    // 700 does not divide 1024, so reads and blocks do not line up and a staged fault need not
    // fall at the start of a read.
    disk.faults.readSizes = {700};
    Outcome got = run(disk, "fw/app.bin", "crc32", "little", c.block);
    std::string where = "B=" + std::to_string(c.block) + " read@" +
                        std::to_string(c.readAt.value_or(0)) + " write@" +
                        std::to_string(c.writeAt.value_or(0));
    EXPECT_EQ(fatalText(got), c.text) << where;
    // The report line waits until the file is complete, so a run that dies while reading or
    // writing prints nothing.
    EXPECT_EQ(got.stdoutText, "") << where;
    EXPECT_EQ(disk.names.size(), 2u) << where << ": the image and the provisional file only";
    EXPECT_TRUE(disk.content("app.bin.crc32")) << where;
  }
}

// The rename must not replace the image itself: app.bin a link to the
// upgrade file of an earlier run, sealed again.
TEST(ReadBinFile, AFinalNameThatLeadsToTheImageIsRefusedAndNothingChanges) {
  // The sum of the bytes is 0x61 + 0x62 + 0x63 = 0x126, stored little-endian as 26 01 00 00. The
  // tag spells those four bytes in file order, hence 26010000 in the names below.
  const Bytes earlier = {'a', 'b', 'c', 0x26, 0x01, 0, 0};
  const Bytes image = {'a', 'b', 'c'};
  for (bool symlink : {false, true}) {
    MemoryDisk disk;
    // The image is stored under the very name this run will compute for its output, and app.bin
    // merely leads there. Renaming onto that name would destroy the input.
    disk.add("app.bin.sum32[26010000]", image);
    if (symlink) {
      disk.symlink("app.bin", "app.bin.sum32[26010000]");
    } else {
      disk.hardLink("app.bin", "app.bin.sum32[26010000]");
    }
    Outcome got = run(disk, "app.bin", "sum32", "little", 0);
    EXPECT_EQ(fatalText(got),
              "rename app.bin.sum32 app.bin.sum32[26010000]: this name leads to the input image");
    EXPECT_EQ(disk.content("app.bin.sum32[26010000]"), image);
    // Unlike a failed read or write, which leaves the provisional file in place, this refusal
    // removes it.
    EXPECT_FALSE(disk.names.contains("app.bin.sum32")) << "nothing left behind";
    // The same file under another name is sealed as usual.
    disk.add("copy.bin", image);
    // The final name is now copy.bin.sum32[26010000], which does not lead to the input, so the
    // same bytes pass.
    EXPECT_TRUE(run(disk, "copy.bin", "sum32", "little", 0).result);
    EXPECT_EQ(disk.content("copy.bin.sum32[26010000]"), earlier);
  }
}

TEST(ReadBinFile, AFailedCloseTakesTheFinalNameBack) {
  MemoryDisk disk;
  Bytes image = makeImage(100);
  disk.add("app.bin", image);
  disk.faults.failClose = true;
  Outcome got = run(disk, "app.bin", "sum32", "little", 0);
  Bytes expected = modelFile(image, "sum32", false, 0);
  ASSERT_TRUE(got.result);
  // A failed close is not a fatal: the result holds a value, and that value says the final name
  // was not kept.
  EXPECT_EQ(*got.result, Finish::notRenamed);
  // The order of the two lines shows that the report is printed before the close is attempted.
  EXPECT_EQ(got.stdoutText,
            "app.bin 100 sum32 " + model::tag(expected) + "\nclose app.bin.sum32: close fault\n");
  // The contents are complete under the provisional name. With the image that makes two names, so
  // the final one is gone.
  EXPECT_EQ(disk.content("app.bin.sum32"), expected);
  EXPECT_EQ(disk.names.size(), 2u);
}

TEST(ReadBinFile, AFailedRenameKeepsTheProvisionalFile) {
  MemoryDisk disk;
  disk.add("app.bin", {'a', 'b', 'c'});
  disk.faults.failRename = "access denied";
  Outcome got = run(disk, "app.bin", "sum32", "little", 0);
  // A failed rename also returns a value, in contrast to the refusal of a name that leads to the
  // image, which is fatal.
  ASSERT_TRUE(got.result);
  EXPECT_EQ(*got.result, Finish::notRenamed);
  // The Chinese prefix means "error renaming file" and is compared byte for byte, so the encoding
  // of this source file matters to the test.
  EXPECT_EQ(got.stdoutText,
            "app.bin 3 sum32 26010000\n重命名文件出错： rename app.bin.sum32 "
            "app.bin.sum32[26010000]: access denied\n");
  EXPECT_EQ(disk.content("app.bin.sum32"), (Bytes{'a', 'b', 'c', 0x26, 0x01, 0, 0}));
}

TEST(ReadBinFile, AnImageThatChangesBetweenThePassesIsNotSealed) {
  const Bytes image = makeImage(5000);
  struct Case {
    const char* what;
    std::function<void(MemoryDisk&)> change;
  };
  // The last case puts identical bytes under the same name, so comparing contents or checksums
  // would not notice it; the run has to tell that it is a different file. The single-byte case
  // keeps the length, so a size check alone would miss it too.
  const Case cases[] = {
      {"grows", [](MemoryDisk& d) { d.names["app.bin"]->data.resize(6000, 7); }},
      {"shrinks", [](MemoryDisk& d) { d.names["app.bin"]->data.resize(4000); }},
      {"one byte changes", [](MemoryDisk& d) { d.names["app.bin"]->data[4321] ^= 1; }},
      {"another file takes its name", [&](MemoryDisk& d) { d.add("app.bin", image); }},
  };
  for (const Case& c : cases) {
    for (std::int32_t block : {0, 7, 1024}) {
      for (const char* method : {"sum32", "crc32"}) {
        MemoryDisk disk;
        disk.add("app.bin", image);
        // The change is made when one open for reading has already happened, that is, just before
        // the second pass opens the image.
        disk.beforeOpenForReading = [&](MemoryDisk& d, int earlier) {
          if (earlier == 1) c.change(d);
        };
        Outcome got = run(disk, "app.bin", method, "little", block);
        EXPECT_EQ(fatalText(got), "read app.bin: the image changed while it was read")
            << c.what << " B=" << block << " " << method;
        EXPECT_EQ(disk.names.size(), 2u) << c.what;
      }
    }
  }
}

// The first pass in pieces side by side, body and figures against the
// model, whatever the workers and the reads: pieces of whole blocks, one
// block per piece at the largest size, the short last block, whole mode.
TEST(WriteBodyInPieces, EveryLayoutMatchesTheModelWithAnyWorkersAndReads) {
  const std::vector<std::vector<std::size_t>> readSizes = {{}, {4097, 1}};
  for (std::size_t length : {1u, 262145u, 1100007u}) {
    const Bytes image = makeImage(length);
    for (std::uint64_t block : {0u, 1u, 7u, 256u, 1000u, 262140u}) {
      for (model::Method method : {model::Method::sum32, model::Method::crc32}) {
        for (unsigned workers : {1u, 3u}) {
          for (const auto& reads : readSizes) {
            const bool big = block % 2 == 1;
            const layout::Layout layout{
                method == model::Method::sum32 ? checksum::Method::sum32 : checksum::Method::crc32,
                big ? layout::ByteOrder::big : layout::ByteOrder::little, block};
            MemoryDisk disk;
            disk.add("app.bin", image);
            disk.faults.readSizes = reads;
            auto input = disk.openForReading("app.bin");
            auto output = disk.openForWriting("out");
            ASSERT_TRUE(input && output);
            const std::string in = "app.bin", out = "out";
            auto got =
                writeBodyInPieces({**input, in, **output, out}, {"", layout}, length, workers);
            const std::string where =
                std::to_string(length) + " bytes, B=" + std::to_string(block) + ", " +
                std::to_string(workers) + " workers, reads " + std::to_string(reads.size());
            ASSERT_TRUE(got && *got) << where;
            EXPECT_EQ(**got, (ImagePass{length, model::checksum(method, image)})) << where;
            Bytes expected = model::upgradeFile(
                image, method, big ? model::ByteOrder::big : model::ByteOrder::little, block);
            expected.resize(expected.size() - 4);  // the trailer comes after the pass
            EXPECT_EQ(disk.content("out"), expected) << where;
          }
        }
      }
    }
  }
}

TEST(WriteBodyInPieces, LeavesToThePassInOrderWhatItDoesNotTake) {
  MemoryDisk disk;
  disk.add("app.bin", makeImage(1000));
  auto input = disk.openForReading("app.bin");
  auto output = disk.openForWriting("out");
  ASSERT_TRUE(input && output);
  const std::string in = "app.bin", out = "out";
  const PassFiles files{**input, in, **output, out};
  struct Case {
    const char* what;
    layout::Layout layout;
    unsigned workers;
  };
  const Case cases[] = {
      {"no workers", {checksum::Method::crc32, layout::ByteOrder::little, 0}, 0},
      {"an unknown method", {checksum::Method::unknown, layout::ByteOrder::little, 0}, 2},
      {"blocks larger than a piece",
       {checksum::Method::crc32, layout::ByteOrder::little, 262141},
       2},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(writeBodyInPieces(files, {"", c.layout}, 1000, c.workers)) << c.what;
  }
  EXPECT_EQ(disk.content("out"), Bytes{}) << "nothing written";
}

TEST(WriteBodyInPieces, AFailedReadOrWriteOrAFileShorterThanItsLengthIsFatal) {
  const std::size_t length = 1100007;
  struct Case {
    std::uint64_t lengthTaken;
    std::optional<std::uint64_t> readAt, writeAt;
    std::string text;
  };
  const Case cases[] = {
      {length + 1000, std::nullopt, std::nullopt,
       "read app.bin: the image changed while it was read"},
      {length, 600000, std::nullopt, "read app.bin: read fault"},
      {length, std::nullopt, 700000, "write out: write fault"},
  };
  for (const Case& c : cases) {
    for (std::uint64_t block : {0u, 1024u}) {
      MemoryDisk disk;
      disk.add("app.bin", makeImage(length));
      disk.faults.failReadAt = c.readAt;
      disk.faults.failWriteAt = c.writeAt;
      auto input = disk.openForReading("app.bin");
      auto output = disk.openForWriting("out");
      ASSERT_TRUE(input && output);
      const std::string in = "app.bin", out = "out";
      const layout::Layout layout{checksum::Method::crc32, layout::ByteOrder::little, block};
      auto got = writeBodyInPieces({**input, in, **output, out}, {"", layout}, c.lengthTaken, 3);
      ASSERT_TRUE(got.has_value());
      ASSERT_FALSE(got->has_value()) << c.text;
      EXPECT_EQ(platform::failureText(got->error()), c.text) << "B=" << block;
    }
  }
}

// A large image takes both passes side by side, from the start of the run.
TEST(ReadBinFile, ALargeImageMatchesTheModel) {
  const Bytes image = makeImage((std::size_t{9} << 20) + 5);
  for (std::int32_t block : {0, 256, 4096}) {
    MemoryDisk disk;
    disk.add("app.bin", image);
    Outcome got = run(disk, "app.bin", "crc32", "big", block);
    const Bytes expected = modelFile(image, "crc32", true, block);
    ASSERT_TRUE(got.result) << fatalText(got);
    EXPECT_EQ(disk.content("app.bin.crc32[" + model::tag(expected) + "]"), expected) << block;
  }
}

// The second pass in parts against the model's checksum of the bytes there,
// whatever the parts and the reads; and a file that changed after the first
// pass, in any part or past its end, never gives the first pass's figures.
TEST(ReadImageInParts, GivesTheImagesValueInAnyPartsAndSeesEveryChange) {
  struct Change {
    const char* what;
    std::function<void(Bytes&)> change;
  };
  const Change changes[] = {
      {"none", [](Bytes&) {}},
      {"grows by a byte", [](Bytes& b) { b.push_back(0); }},
      {"loses its last byte", [](Bytes& b) { b.pop_back(); }},
      {"first byte", [](Bytes& b) { b.front() ^= 0x80; }},
      {"last byte", [](Bytes& b) { b.back() ^= 1; }},
  };
  for (std::size_t length : {1u, 5u, 1000u, 4099u}) {
    const Bytes image = makeImage(length);
    for (unsigned parts : {1u, 2u, 3u, 4u, 7u}) {
      for (model::Method method : {model::Method::sum32, model::Method::crc32}) {
        for (const Change& c : changes) {
          MemoryDisk disk;
          disk.add("app.bin", image);
          disk.faults.readSizes = {333, 1};
          auto file = disk.openForReading("app.bin");
          ASSERT_TRUE(file.has_value());
          c.change(disk.names["app.bin"]->data);
          const auto methodOf =
              method == model::Method::sum32 ? checksum::Method::sum32 : checksum::Method::crc32;
          auto got = readImageInParts(**file, "app.bin", methodOf, length, parts);
          ASSERT_TRUE(got.has_value());
          const ImagePass first{length, model::checksum(method, image)};
          EXPECT_EQ(*got == first, std::string(c.what) == "none")
              << c.what << ", " << length << " bytes in " << parts << " parts";
        }
      }
    }
  }
}

TEST(ReadBinFile, AnInputReadOnceGetsATrailerOverWhatWasRead) {
  for (std::int32_t block : {0, 1024}) {
    MemoryDisk disk;
    Bytes image = makeImage(3000);
    // FileKind::other marks the input as not a regular file, which is what leads the run to read
    // it in one pass.
    disk.add("/dev/stdin", image, platform::FileKind::other);
    disk.faults.readSizes = {100, 1, 333};
    int opens = 0;
    disk.beforeOpenForReading = [&](MemoryDisk&, int) { ++opens; };
    Outcome got = run(disk, "/dev/stdin", "crc32", "big", block);
    Bytes expected = modelFile(image, "crc32", true, block);
    ASSERT_TRUE(got.result) << fatalText(got);
    EXPECT_EQ(opens, 1) << "a pipe cannot be opened a second time";
    EXPECT_TRUE(disk.lengthsReserved.empty()) << "its length is not known before";
    EXPECT_EQ(disk.content("stdin.crc32[" + model::tag(expected) + "]"), expected);
    EXPECT_EQ(got.stdoutText, "/dev/stdin 3000 crc32 " + model::tag(expected) + "\n");
  }
}

TEST(ReadBinFile, WhatWaitsAtTheProvisionalName) {
  const Bytes notes = {'m', 'y', ' ', 'n', 'o', 't', 'e', 's'};
  const Bytes built = {'a', 'b', 'c', 0x26, 0x01, 0, 0};
  struct Case {
    const char* what;
    std::function<void(MemoryDisk&)> setup;
    std::string fatal;  // empty: the run succeeds
  };
  // Links to the input are refused, while links to other files are replaced by a fresh output.
  // Directories, devices, claimed files and read-only files stop the run.
  const Case cases[] = {
      {"nothing", [](MemoryDisk&) {}, ""},
      {"a leftover of ours",
       [](MemoryDisk& d) {
         d.add("app.bin.sum32", {1, 2, 3, 4, 5, 6, 7, 8});
       },
       ""},
      {"a hard link to the input", [](MemoryDisk& d) { d.hardLink("app.bin.sum32", "fw/app.bin"); },
       "open app.bin.sum32: this name leads to the input image"},
      {"a symlink to the input", [](MemoryDisk& d) { d.symlink("app.bin.sum32", "fw/app.bin"); },
       "open app.bin.sum32: this name leads to the input image"},
      {"a symlink elsewhere", [&](MemoryDisk& d) { d.symlink("app.bin.sum32", "notes.txt"); }, ""},
      {"a dangling symlink", [](MemoryDisk& d) { d.symlink("app.bin.sum32", "nowhere"); }, ""},
      {"a hard link elsewhere", [](MemoryDisk& d) { d.hardLink("app.bin.sum32", "notes.txt"); },
       ""},
      {"a directory",
       [](MemoryDisk& d) { d.add("app.bin.sum32", {}, platform::FileKind::directory); },
       "open app.bin.sum32: is a directory"},
      {"a device", [](MemoryDisk& d) { d.add("app.bin.sum32", {}, platform::FileKind::other); },
       "open app.bin.sum32: not a regular file"},
      {"a file another run is writing",
       [](MemoryDisk& d) { d.add("app.bin.sum32", {9})->claimed = true; },
       "open app.bin.sum32: another run is writing this file"},
      {"a read-only file", [](MemoryDisk& d) { d.add("app.bin.sum32", {9})->readOnly = true; },
       "open app.bin.sum32: permission denied"},
  };
  for (const Case& c : cases) {
    MemoryDisk disk;
    disk.add("fw/app.bin", {'a', 'b', 'c'});
    disk.add("notes.txt", notes);
    c.setup(disk);
    // Taken before the run so that a refusal can be shown to leave whatever sits at the name as it
    // was.
    auto before = disk.content("app.bin.sum32");
    Outcome got = run(disk, "fw/app.bin", "sum32", "little", 0);
    EXPECT_EQ(disk.content("fw/app.bin"), (Bytes{'a', 'b', 'c'})) << c.what;
    // Checked in each case, but it matters most for the two links to notes.txt: writing through
    // either would succeed and overwrite a file unrelated to the build.
    EXPECT_EQ(disk.content("notes.txt"), notes) << c.what;
    if (c.fatal.empty()) {
      EXPECT_TRUE(got.result) << c.what << ": " << fatalText(got);
      EXPECT_EQ(disk.content("app.bin.sum32[26010000]"), built) << c.what;
      EXPECT_FALSE(disk.names.contains("app.bin.sum32")) << c.what;
    } else {
      EXPECT_EQ(fatalText(got), c.fatal) << c.what;
      EXPECT_EQ(disk.content("app.bin.sum32"), before) << c.what << ": changed";
      EXPECT_FALSE(disk.names.contains("app.bin.sum32[26010000]")) << c.what;
    }
  }
}

// A leftover is written over from its start, and every file is cut to its
// length at the end, which also frees space set aside past it; no file is
// ever cut to 0 bytes, which on ext4 makes the close write the whole file
// back.
TEST(ReadBinFile, ALeftoverIsWrittenOverAndCutNeverEmptied) {
  const Bytes image = makeImage(3000);
  const Bytes expected = modelFile(image, "crc32", false, 1024);
  const std::string finalName = "app.bin.crc32[" + model::tag(expected) + "]";
  // 0 stands for no leftover at all. The others are shorter than the result, exactly its 3016
  // bytes, one byte longer and far longer.
  for (std::size_t leftover : {std::size_t{0}, std::size_t{5}, expected.size(), expected.size() + 1,
                               std::size_t{100000}}) {
    MemoryDisk disk;
    disk.add("fw/app.bin", image);
    if (leftover != 0) disk.add("app.bin.crc32", Bytes(leftover, 0xEE));
    Outcome got = run(disk, "fw/app.bin", "crc32", "little", 1024);
    ASSERT_TRUE(got.result) << leftover << ": " << fatalText(got);
    EXPECT_EQ(disk.content(finalName), expected) << leftover;
    // Exactly one cut and one reservation are expected, both of the full length, even when the
    // leftover already has that length.
    EXPECT_EQ(disk.lengthsSet, std::vector<std::uint64_t>{expected.size()}) << leftover;
    EXPECT_EQ(disk.lengthsReserved, std::vector<std::uint64_t>{expected.size()}) << leftover;
  }
  // Space that cannot be set aside changes nothing; the writes decide.
  for (std::int32_t block : {0, 1024}) {
    MemoryDisk disk;
    disk.add("fw/app.bin", image);
    disk.faults.failReserve = "not supported";
    Outcome got = run(disk, "fw/app.bin", "crc32", "little", block);
    ASSERT_TRUE(got.result) << fatalText(got);
    const Bytes built = modelFile(image, "crc32", false, block);
    EXPECT_EQ(disk.content("app.bin.crc32[" + model::tag(built) + "]"), built) << block;
  }
  // A failed run cuts the file to what it wrote, which gives back the space
  // set aside past it; so does a stop signal.
  for (bool signal : {false, true}) {
    MemoryDisk disk;
    disk.add("fw/app.bin", image);
    // The handle is kept so the file's size can be read directly, including in the middle of a
    // run.
    auto leftover = disk.add("app.bin.crc32", Bytes(100000, 0xEE));
    if (signal) {
      std::uint64_t cutAt = 0, writtenThen = 0;
      disk.beforeWrite = [&](MemoryDisk& d, std::uint64_t written) {
        // Before the first write there is nothing to keep, so the interrupt waits until some bytes
        // are in the file. Clearing the hook afterwards makes it happen once.
        if (written == 0) return;
        d.interrupt();
        cutAt = leftover->data.size();
        writtenThen = written;
        d.beforeWrite = nullptr;
      };
      (void)run(disk, "fw/app.bin", "crc32", "little", 1024);
      // Without this, a hook that never fired would leave both values at 0 and the next comparison
      // would pass without testing anything.
      EXPECT_NE(writtenThen, 0u);
      EXPECT_EQ(cutAt, writtenThen);
    } else {
      disk.faults.failWriteAt = 2000;
      Outcome got = run(disk, "fw/app.bin", "crc32", "little", 1024);
      EXPECT_EQ(fatalText(got), "write app.bin.crc32: write fault");
      // A fault at offset 2000 means bytes 0 to 1999 were written, so the 100000-byte leftover
      // shrinks to 2000 in a single cut.
      EXPECT_EQ(leftover->data.size(), 2000u);
      EXPECT_EQ(disk.lengthsSet, std::vector<std::uint64_t>{2000});
    }
  }
  // A cut that fails is fatal, before the file gets its name.
  MemoryDisk disk;
  disk.add("fw/app.bin", image);
  disk.add("app.bin.crc32", Bytes(100000, 0xEE));
  // All the writes succeed here and just the final cut fails; it is reported with the same "write"
  // wording as a failed write.
  disk.faults.failSetLength = "no room";
  Outcome got = run(disk, "fw/app.bin", "crc32", "little", 1024);
  EXPECT_EQ(fatalText(got), "write app.bin.crc32: no room");
  EXPECT_FALSE(disk.content(finalName));
}

}  // namespace
}  // namespace builder
