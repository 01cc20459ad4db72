#include "builder/upgrade.h"

#include <memory>
#include <new>
#include <span>

#include "builder/checksum.h"

namespace builder {
namespace {

// Both passes stream through one buffer of this size, whatever the image size.
constexpr std::size_t kStreamBufferSize = std::size_t{1} << 20;

using Buffer = std::unique_ptr<std::uint8_t[]>;

Buffer allocate(std::size_t size) {
  return Buffer(new (std::nothrow) std::uint8_t[size]);
}

std::expected<void, Fatal> writeOrFail(platform::File& output, const std::string& provisionalName,
                                       std::span<const std::uint8_t> data) {
  if (auto written = platform::writeAll(output, data); !written) {
    return std::unexpected(fileFailure("write", provisionalName, written.error()));
  }
  return {};
}

// Whole mode: the image, unchanged.
std::expected<void, Fatal> writeWholeBody(platform::File& input, const std::string& name,
                                          platform::File& output,
                                          const std::string& provisionalName,
                                          std::span<std::uint8_t> buffer) {
  CallScope scope("writeWholeBody");
  for (;;) {
    platform::Result<std::size_t> got = platform::readSome(input, buffer);
    if (!got) return std::unexpected(fileFailure("read", name, got.error()));
    if (*got == 0) return {};
    if (auto written = writeOrFail(output, provisionalName, buffer.first(*got)); !written) {
      return written;
    }
  }
}

// One block: a single read request, continued only past the per-request cap.
platform::Result<std::size_t> readBlock(platform::File& input, std::span<std::uint8_t> block) {
  std::size_t filled = 0;
  for (;;) {
    std::span<std::uint8_t> rest = block.subspan(filled);
    platform::Result<std::size_t> got = platform::readSome(input, rest);
    if (!got) return got;
    filled += *got;
    bool capped = *got == platform::kMaxIoRequest && *got < rest.size();
    if (!capped) return filled;
  }
}

// Block mode: each block followed by its own checksum.
std::expected<void, Fatal> writeBlockBody(platform::File& input, const std::string& name,
                                          platform::File& output,
                                          const std::string& provisionalName,
                                          const std::string& methodWord, ByteOrder order,
                                          std::span<std::uint8_t> block) {
  CallScope scope("writeBlockBody");
  for (;;) {
    platform::Result<std::size_t> got = readBlock(input, block);
    if (!got) return std::unexpected(fileFailure("read", name, got.error()));
    if (*got == 0) return {};
    std::span<const std::uint8_t> bytes = block.first(*got);
    auto checksum = checksumBytes(calSealcode(methodWord, bytes), order);
    if (auto written = writeOrFail(output, provisionalName, bytes); !written) return written;
    if (auto written = writeOrFail(output, provisionalName, checksum); !written) return written;
  }
}

// The trailer covers the image as read a second time, from the file itself.
std::expected<std::uint32_t, Fatal> imageChecksum(platform::File& input, const std::string& name,
                                                  const std::string& methodWord,
                                                  std::span<std::uint8_t> buffer) {
  CallScope scope("imageChecksum");
  Sealcode code = startSealcode(methodWord);
  for (;;) {
    platform::Result<std::size_t> got = platform::readSome(input, buffer);
    if (!got) return std::unexpected(fileFailure("read", name, got.error()));
    if (*got == 0) return finishSealcode(code);
    updateSealcode(code, buffer.first(*got));
  }
}

bool holdsSeparator(const std::string& word) {
  return word.find_first_of("/\\") != std::string::npos;
}

}  // namespace

Finish finishUpgradeFile(const FinishInput& input, platform::File& output) {
  CallScope scope("finishUpgradeFile");
  std::string tag = checksumTag(input.trailer, input.order);
  std::int64_t size = platform::fileSizeByName(input.name).value_or(0);
  platform::writeStdout(input.name + " " + std::to_string(size) + " " + input.methodWord + " " +
                        tag + "\n");

  if (auto closed = platform::closeFile(output); !closed) {
    // The data may not have reached the file, so it keeps its provisional name.
    platform::writeStdout("close " + input.provisionalName + ": " + closed.error() + "\n");
    return Finish::notRenamed;
  }
  std::string finalName = input.provisionalName + "[" + tag + "]";
  if (auto renamed = platform::renameReplacing(input.provisionalName, finalName); !renamed) {
    platform::writeStdout("重命名文件出错： rename " + input.provisionalName + " " + finalName +
                          ": " + renamed.error() + "\n");
    return Finish::notRenamed;
  }
  return Finish::renamed;
}

std::expected<Finish, Fatal> ReadBinFile(const std::string& name, const std::string& methodWord,
                                         const std::string& byteOrderWord, std::int32_t blockSize) {
  CallScope scope("ReadBinFile");
  const std::string provisionalName = baseName(name) + "." + methodWord;
  // The output belongs in the current directory; the method word must not
  // move it elsewhere.
  if (holdsSeparator(methodWord)) {
    return std::unexpected(
        fileFailure("open", provisionalName, "the method word holds a path separator"));
  }
  if (name.empty()) {
    return std::unexpected(fileFailure("open", name, platform::fileNotFoundMessage()));
  }

  // Declared in opening order, so every way out closes them newest first.
  platform::Result<platform::File> firstInput = platform::openForReading(name);
  if (!firstInput) return std::unexpected(fileFailure("open", name, firstInput.error()));
  platform::Result<platform::File> output = platform::openForWriting(provisionalName);
  if (!output) return std::unexpected(fileFailure("open", provisionalName, output.error()));

  const ByteOrder order = byteOrderFromWord(byteOrderWord);
  Buffer stream = allocate(kStreamBufferSize);
  if (!stream) return std::unexpected(fatalFailure("out of memory"));

  if (blockSize > 0) {
    const auto size = static_cast<std::size_t>(blockSize);
    Buffer block = allocate(size);
    if (!block) {
      return std::unexpected(
          fatalFailure("out of memory for a block of " + std::to_string(blockSize) + " bytes"));
    }
    auto body = writeBlockBody(*firstInput, name, *output, provisionalName, methodWord, order,
                               {block.get(), size});
    if (!body) return std::unexpected(body.error());
  } else {
    auto body = writeWholeBody(*firstInput, name, *output, provisionalName,
                               {stream.get(), kStreamBufferSize});
    if (!body) return std::unexpected(body.error());
  }

  platform::Result<platform::File> secondInput = platform::openForReading(name);
  if (!secondInput) return std::unexpected(fileFailure("open", name, secondInput.error()));
  auto trailer = imageChecksum(*secondInput, name, methodWord, {stream.get(), kStreamBufferSize});
  if (!trailer) return std::unexpected(trailer.error());
  if (auto written = writeOrFail(*output, provisionalName, checksumBytes(*trailer, order));
      !written) {
    return std::unexpected(written.error());
  }

  return finishUpgradeFile({name, methodWord, order, *trailer, provisionalName}, *output);
}

}  // namespace builder
