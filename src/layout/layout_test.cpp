// SPDX-License-Identifier: Apache-2.0
#include "layout/layout.h"

#include <gtest/gtest.h>

#include <map>

namespace layout {
namespace {

TEST(ChecksumLayout, BytesAndTagFollowTheByteOrder) {
  // 294 is 0x126, the byte sum of "abc".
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
  // Near misses: other case, a trailing space, a cut word and the empty word.
  for (const char* word : {"little", "BIG", "Big", "", "big ", "bi"}) {
    EXPECT_EQ(byteOrderFromWord(word), ByteOrder::little) << word;
  }
}

TEST(Layout, StoredChecksumReadsBackWhatWasStored) {
  for (std::uint32_t value : {0u, 294u, 0x352441C2u, 0xFFFFFFFFu}) {
    for (ByteOrder order : {ByteOrder::little, ByteOrder::big}) {
      auto bytes = checksumBytes(value, order);
      EXPECT_EQ(storedChecksum(bytes, order), value);
    }
  }
}

// Against a count of the bytes, block by block: every image length gives its
// file length, and a file length gives back the one image length that makes it.
TEST(Layout, FileLengthsAndImageLengthsAgreeWithACount) {
  // With B = 1 an image of 0, 1 or 2 bytes gives a file of 4, 9 or 14, so the lengths between must
  // be refused.
  for (std::uint64_t blockSize : {0u, 1u, 2u, 3u, 7u, 64u}) {
    std::map<std::uint64_t, std::uint64_t> imageOfFile;
    for (std::uint64_t image = 0; image < 300; ++image) {
      std::uint64_t blocks = 0, covered = 0;
      while (blockSize != 0 && covered < image) covered += blockSize, ++blocks;
      const std::uint64_t file = image + 4 * blocks + 4;
      EXPECT_EQ(blockCount(image, blockSize), blocks);
      EXPECT_EQ(fileLength(image, blockSize), file);
      imageOfFile[file] = image;
    }
    // Stops below the file length of the largest image counted; beyond it, a length missing from
    // the map could belong to a larger image.
    for (std::uint64_t file = 0; file < fileLength(299, blockSize); ++file) {
      auto found = imageOfFile.find(file);
      auto image = imageLengthOf(file, blockSize);
      // Must be an ASSERT: found is dereferenced below, which is valid only if both sides agree.
      ASSERT_EQ(image.has_value(), found != imageOfFile.end()) << file << " B=" << blockSize;
      if (image) {
        EXPECT_EQ(*image, found->second);
      }
    }
  }
}

TEST(Layout, BlocksTileTheImageAndTheFile) {
  for (std::uint64_t blockSize : {1u, 7u, 1024u}) {
    // Around a block size of 7, these give one short block, one full block, and a full block
    // followed by a single byte.
    for (std::uint64_t image : {1u, 6u, 7u, 8u, 1024u, 3000u}) {
      std::uint64_t imageOffset = 0, fileOffset = 0;
      for (std::uint64_t i = 0; i < blockCount(image, blockSize); ++i) {
        Block block = blockAt(image, blockSize, i);
        EXPECT_EQ(block.imageOffset, imageOffset);
        EXPECT_EQ(block.fileOffset, fileOffset);
        // No block may be empty, not even when the image ends on a block boundary.
        EXPECT_GE(block.length, 1u);
        imageOffset += block.length;
        fileOffset += block.length + 4;
      }
      EXPECT_EQ(imageOffset, image);
      // The last 4 bytes are the trailer, which belongs to no block.
      EXPECT_EQ(fileOffset + 4, fileLength(image, blockSize));
    }
  }
  // The largest block size, in a file over 4 GiB.
  EXPECT_EQ(imageLengthOf(fileLength(5'000'000'000u, 2147483647u), 2147483647u), 5'000'000'000u);
}

}  // namespace
}  // namespace layout
