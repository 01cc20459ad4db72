// SPDX-License-Identifier: Apache-2.0
#include "builder/engine.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "builder/pieces.h"
#include "builder/sealcode.h"
#include "checksum/checksum.h"
#include "layout/layout.h"
#include "platform/output_file.h"
#include "platform/parallel.h"

namespace builder {
namespace {

using checksum::Method;

// Below 512 bytes one block is too short for the fastest kernels to pay off;
// from 32 the kernel for many blocks takes several at a time.
bool blocksSideBySide(Method method, std::uint64_t blockSize) {
  return method == Method::crc32 && blockSize >= 32 && blockSize < 512;
}

// The running checksum of one method, without the message of an unknown one.
struct Running {
  Method method;
  std::uint32_t value = 0;

  // The value so far is the starting point of the next update, so pieces must be added in the
  // order of the image.
  void add(const std::uint8_t* data, std::size_t size) {
    value = checksum::update(method, value, {data, size});
  }
};

std::expected<std::size_t, Failure> readPiece(DiskFile& input, const std::string& name,
                                              std::span<std::uint8_t> buffer) {
  platform::Result<std::size_t> got = input.readSome(buffer);
  if (!got) return std::unexpected(fileFailure("read", name, got.error()));
  return std::min(*got, buffer.size());
}

// Collects output bytes and hands them on in full buffers.
class OutputStream {
 public:
  OutputStream(DiskFile& file, const std::string& name, std::span<std::uint8_t> buffer)
      : file_(file), name_(name), buffer_(buffer) {}

  std::expected<void, Failure> append(const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
      std::size_t take = std::min(size, buffer_.size() - fill_);
      std::memcpy(buffer_.data() + fill_, data, take);
      fill_ += take;
      data += take;
      size -= take;
      if (fill_ == buffer_.size()) {
        if (auto flushed = flush(); !flushed) return flushed;
      }
    }
    return {};
  }

  std::expected<void, Failure> flush() {
    auto written = writeFully(file_, name_, buffer_.first(fill_));
    fill_ = 0;
    return written;
  }

 private:
  DiskFile& file_;
  const std::string& name_;
  std::span<std::uint8_t> buffer_;
  std::size_t fill_ = 0;
};

// Reads the input to its end, handing each piece on; what the pass saw.
template <class OnPiece>
std::expected<ImagePass, Failure> readToEnd(DiskFile& input, const std::string& name, Method method,
                                            std::span<std::uint8_t> buffer, OnPiece onPiece) {
  Running image{method};
  std::uint64_t length = 0;
  for (;;) {
    auto got = readPiece(input, name, buffer);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return ImagePass{length, image.value};
    image.add(buffer.data(), *got);
    length += *got;
    if (auto handled = onPiece(buffer.first(*got)); !handled) {
      return std::unexpected(handled.error());
    }
  }
}

// Whole mode: the image, unchanged, written straight from the input buffer.
std::expected<ImagePass, Failure> writeWholeBody(const PassFiles& files, Method method,
                                                 std::span<std::uint8_t> buffer) {
  CallScope scope("writeWholeBody");
  return readToEnd(files.input, files.inputName, method, buffer,
                   [&](std::span<const std::uint8_t> piece) {
                     return writeFully(files.output, files.outputName, piece);
                   });
}

// Block mode: every block holds exactly B bytes, however the reads fall,
// except the last; each is followed by its own checksum.
std::expected<ImagePass, Failure> writeBlockBody(const PassFiles& files, const BodyPlan& plan,
                                                 StreamBuffers& buffers) {
  CallScope scope("writeBlockBody");
  const Method method = plan.layout.method;
  const std::uint64_t blockSize = plan.layout.blockSize;
  std::span<std::uint8_t> input = buffers.inputHalf();
  OutputStream out(files.output, files.outputName, buffers.outputHalf());

  Running block{method};
  checksum::ImageChecksum image(method, blockSize);
  std::uint64_t blockFill = 0, length = 0;

  auto fieldOf = [&](std::uint32_t blockValue, std::uint64_t blockLength) {
    std::uint32_t value = finishSealcode({plan.methodWord, method, blockValue});
    image.addBlock(value, blockLength);
    auto bytes = layout::checksumBytes(value, plan.layout.order);
    return out.append(bytes.data(), bytes.size());
  };
  auto endBlock = [&]() -> std::expected<void, Failure> {
    auto appended = fieldOf(block.value, blockFill);
    block.value = 0;
    blockFill = 0;
    return appended;
  };
  // Short CRC blocks that a read holds whole take the kernel for many
  // blocks side by side, a batch at a time.
  const bool sideBySide = blocksSideBySide(method, blockSize);
  BlockBatch batch;

  for (;;) {
    auto got = readPiece(files.input, files.inputName, input);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) break;
    const std::uint8_t* at = input.data();
    std::size_t left = *got;
    length += left;
    image.addData({at, left});
    while (sideBySide && blockFill == 0 && left >= blockSize) {
      const auto size = static_cast<std::size_t>(blockSize);
      const std::size_t count = std::min(left / size, batch.size());
      blockValues(method, {at, count * size}, size, std::span(batch).first(count));
      for (std::size_t i = 0; i < count; ++i, at += size, left -= size) {
        if (auto appended = out.append(at, size); !appended)
          return std::unexpected(appended.error());
        if (auto field = fieldOf(batch[i], size); !field) return std::unexpected(field.error());
      }
    }
    while (left > 0) {
      std::size_t take =
          static_cast<std::size_t>(std::min<std::uint64_t>(left, blockSize - blockFill));
      if (auto appended = out.append(at, take); !appended) return std::unexpected(appended.error());
      block.add(at, take);
      blockFill += take;
      at += take;
      left -= take;
      if (blockFill == blockSize) {
        if (auto ended = endBlock(); !ended) return std::unexpected(ended.error());
      }
    }
  }
  if (blockFill > 0) {
    if (auto ended = endBlock(); !ended) return std::unexpected(ended.error());
  }
  if (auto flushed = out.flush(); !flushed) return std::unexpected(flushed.error());
  return ImagePass{length, image.value()};
}

}  // namespace

std::expected<StreamBuffers, Failure> allocateStreamBuffers() {
  StreamBuffers buffers{platform::PageBuffer(kStreamBufferSize)};
  if (!buffers.memory.allocated()) {
    return std::unexpected(outOfMemory());
  }
  return buffers;
}

std::expected<void, Failure> writeFully(DiskFile& output, const std::string& name,
                                        std::span<const std::uint8_t> data) {
  if (auto written = platform::writeAll(output, name, data); !written) {
    return std::unexpected(traced(written.error()));
  }
  return {};
}

void blockValues(Method method, std::span<const std::uint8_t> bytes, std::size_t size,
                 std::span<std::uint32_t> values) {
  const std::size_t whole =
      blocksSideBySide(method, size) ? std::min(values.size(), bytes.size() / size) : 0;
  checksum::crc32OfBlocks(bytes.first(whole * size), size, values.first(whole));
  for (std::size_t k = whole; k < values.size(); ++k) {
    values[k] = checksum::update(method, 0,
                                 bytes.subspan(k * size, std::min(size, bytes.size() - k * size)));
  }
}

unsigned threadsForImage(std::uint64_t length, unsigned cpus) {
  constexpr std::uint64_t kThreadsFrom = std::uint64_t{8} << 20;
  constexpr std::uint64_t kBytesPerThread = std::uint64_t{4} << 20;
  constexpr unsigned kMostThreads = 4;
  if (length < kThreadsFrom) return 0;
  return static_cast<unsigned>(
      std::min<std::uint64_t>({cpus, kMostThreads, length / kBytesPerThread}));
}

std::expected<ImagePass, Failure> writeBody(const PassFiles& files, const BodyPlan& plan,
                                            StreamBuffers& buffers) {
  if (plan.imageLength) {
    auto inPieces =
        writeBodyInPieces(files, plan, *plan.imageLength, pieceWorkers(*plan.imageLength));
    if (inPieces) return std::move(*inPieces);
  }
  if (plan.layout.blockSize == 0) return writeWholeBody(files, plan.layout.method, buffers.whole());
  return writeBlockBody(files, plan, buffers);
}

namespace {

// A part's buffer: its copies and its checksum stay in the core's own cache.
constexpr std::size_t kPartBufferSize = std::size_t{256} << 10;

// What one part read, by readAt from its own handle where the system gives
// one: its bytes up to where the file ended, and their checksum.
struct PartRead {
  std::uint64_t length = 0;
  std::uint32_t value = 0;
};

platform::Outcome readPart(DiskFile& input, const std::string& name, Method method,
                           std::uint64_t begin, std::uint64_t end, PartRead& part) {
  platform::PageBuffer memory(kPartBufferSize);
  if (!memory.allocated())
    return std::unexpected(platform::failureOf(platform::FailureKind::outOfMemory));
  platform::Result<DiskFilePtr> own = input.reopenForThread();
  DiskFile& file = own ? **own : input;
  Running running{method};
  for (std::uint64_t at = begin; at < end;) {
    auto want = memory.span().first(
        static_cast<std::size_t>(std::min<std::uint64_t>(kPartBufferSize, end - at)));
    platform::Result<std::size_t> got = file.readAt(at, want);
    if (!got) return std::unexpected(platform::operationFailure("read", name, got.error()));
    if (*got == 0) break;
    const std::size_t n = std::min(*got, want.size());
    running.add(want.data(), n);
    at += n;
    part.length += n;
  }
  part.value = running.value;
  return {};
}

}  // namespace

unsigned rereadParts(std::uint64_t length) {
  static const unsigned cpus = platform::usableCpuCount();
  return std::max(1u, threadsForImage(length, cpus));
}

std::expected<ImagePass, Failure> readImageInParts(DiskFile& input, const std::string& name,
                                                   Method method, std::uint64_t length,
                                                   unsigned parts) {
  CallScope scope("imageChecksum");
  parts = std::max(parts, 1u);
  std::vector<PartRead> read(parts);
  auto readAll = platform::inParallel(parts, [&](unsigned i) {
    return readPart(input, name, method, length * i / parts, length * (i + 1) / parts, read[i]);
  });
  if (!readAll) return std::unexpected(traced(readAll.error()));
  ImagePass pass{0, 0};
  for (unsigned i = 0; i < parts; ++i) {
    pass.value = checksum::combine(method, pass.value, read[i].value, read[i].length);
    pass.length += read[i].length;
  }
  // A file that grew since the first pass has bytes past the length.
  std::uint8_t past = 0;
  platform::Result<std::size_t> beyond = input.readAt(length, {&past, 1});
  if (!beyond) return std::unexpected(fileFailure("read", name, beyond.error()));
  // A part that ended early gives less than the length, one that did not
  // end, more.
  if (*beyond != 0) pass.length = length + 1;
  return pass;
}

}  // namespace builder
