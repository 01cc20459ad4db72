// SPDX-License-Identifier: Apache-2.0
#include "builder/engine.h"

#include <algorithm>
#include <cstring>

#include "builder/sealcode.h"
#include "checksum/checksum.h"
#include "layout/layout.h"
#include "platform/output_file.h"

namespace builder {
namespace {

using checksum::Method;

// The running checksum of one method, without the message of an unknown one.
struct Running {
  Method method;
  std::uint32_t value = 0;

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

  auto endBlock = [&]() -> std::expected<void, Failure> {
    std::uint32_t value = finishSealcode({plan.methodWord, method, block.value});
    image.addBlock(value, blockFill);
    block.value = 0;
    blockFill = 0;
    auto bytes = layout::checksumBytes(value, plan.layout.order);
    return out.append(bytes.data(), bytes.size());
  };

  for (;;) {
    auto got = readPiece(files.input, files.inputName, input);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) break;
    const std::uint8_t* at = input.data();
    std::size_t left = *got;
    length += left;
    image.addData({at, left});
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

std::expected<ImagePass, Failure> writeBody(const PassFiles& files, const BodyPlan& plan,
                                            StreamBuffers& buffers) {
  if (plan.layout.blockSize == 0) return writeWholeBody(files, plan.layout.method, buffers.whole());
  return writeBlockBody(files, plan, buffers);
}

std::expected<ImagePass, Failure> readImage(DiskFile& input, const std::string& name, Method method,
                                            std::span<std::uint8_t> buffer) {
  CallScope scope("imageChecksum");
  return readToEnd(input, name, method, buffer,
                   [](std::span<const std::uint8_t>) { return std::expected<void, Failure>{}; });
}

}  // namespace builder
