// SPDX-License-Identifier: Apache-2.0
// The streaming engine behind both passes of the build run. Input is read in
// large requests into one page-aligned buffer, and block mode gathers its
// output in a part of it, so a block of any size costs no allocation and no
// request of its own.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "builder/fatal.h"
#include "checksum/checksum.h"
#include "layout/layout.h"
#include "platform/disk.h"
#include "platform/platform.h"

namespace builder {

using platform::Disk;
using platform::DiskFile;
using platform::DiskFilePtr;

// The run's only sizeable memory. Whole mode reads into all of it; block mode
// reads into one half and gathers its output in the other.
inline constexpr std::size_t kStreamBufferSize = std::size_t{1} << 20;

struct StreamBuffers {
  platform::PageBuffer memory;
  std::span<std::uint8_t> whole() const { return memory.span(); }
  std::span<std::uint8_t> inputHalf() const { return whole().first(kStreamBufferSize / 2); }
  std::span<std::uint8_t> outputHalf() const { return whole().subspan(kStreamBufferSize / 2); }
};
// The buffer, or nothing when memory is short.
std::expected<StreamBuffers, Failure> allocateStreamBuffers();

// How the body is laid out: whole (block size 0) or blocks with checksums.
struct BodyPlan {
  std::string_view methodWord;  // as typed, for the message of an unknown one
  const layout::Layout& layout;
  // A regular file's length, which a large image is read in pieces by.
  std::optional<std::uint64_t> imageLength = std::nullopt;
};

// The failure of a second pass that saw other bytes than the first, and of
// a first pass that found the file shorter than its length.
inline constexpr const char* kImageChanged = "the image changed while it was read";

// The checksums of the blocks of `size` bytes that lie back to back in
// bytes, one for each of the values (the last block may be short). Short CRC
// blocks take the kernel for many blocks side by side.
void blockValues(checksum::Method method, std::span<const std::uint8_t> bytes, std::size_t size,
                 std::span<std::uint32_t> values);
// The most values that one call is given.
using BlockBatch = std::array<std::uint32_t, 64>;

// Threads for a pass over a large regular file: none below 8 MiB, else one
// per 4 MiB, up to 4 and the CPUs given.
unsigned threadsForImage(std::uint64_t length, unsigned cpus);

// What one pass saw of the image: its length and its checksum (0 for an
// unrecognised method, and no message).
struct ImagePass {
  std::uint64_t length = 0;
  std::uint32_t value = 0;
  bool operator==(const ImagePass&) const = default;
};

struct PassFiles {
  DiskFile& input;
  const std::string& inputName;
  DiskFile& output;
  const std::string& outputName;
};

// The first pass: the body of the upgrade file, and what it was made of.
std::expected<ImagePass, Failure> writeBody(const PassFiles& files, const BodyPlan& plan,
                                            StreamBuffers& buffers);

// The second pass: a regular file of the length that the first pass saw,
// read again for the trailer in `parts` equal parts side by side, each on a
// thread with a handle and a buffer of its own; the parts' values are
// combined in order. What differs from the first pass shows as another
// length or value: a part that ends early, or bytes past the length.
std::expected<ImagePass, Failure> readImageInParts(DiskFile& input, const std::string& name,
                                                   checksum::Method method, std::uint64_t length,
                                                   unsigned parts);
// How many parts the second pass over a regular file of this length takes:
// 1 below 8 MiB, else one per 4 MiB, up to 4 and the CPUs that the process
// may use.
unsigned rereadParts(std::uint64_t length);

// Every byte, as platform::writeAll writes it, with the calls active now.
std::expected<void, Failure> writeFully(DiskFile& output, const std::string& name,
                                        std::span<const std::uint8_t> data);

}  // namespace builder
