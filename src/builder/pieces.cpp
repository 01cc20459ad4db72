// SPDX-License-Identifier: Apache-2.0
#include "builder/pieces.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "layout/layout.h"
#include "platform/parallel.h"

namespace builder {
namespace {

using checksum::Method;

// A slot holds a piece's bytes and then its output, each at most this much:
// both stay in the worker's own cache while it works on them.
constexpr std::uint64_t kPieceBytes = std::uint64_t{256} << 10;
// Two slots a worker: one it fills while the other waits to be written.
constexpr unsigned kSlotsPerWorker = 2;

struct Slot {
  explicit Slot(std::uint64_t first) : memory(2 * kPieceBytes), piece(first) {}
  platform::PageBuffer memory;
  std::atomic<std::uint64_t> piece = 0;  // the piece that it takes next, or holds
  std::atomic<bool> ready = false;       // filled, and waiting to be written
  std::span<const std::uint8_t> output;
  std::uint64_t imageBytes = 0;
  std::uint32_t value = 0;  // the checksum of the piece's image bytes
  std::optional<Failure> failure;
};

class PiecesPass {
 public:
  PiecesPass(const PassFiles& files, const BodyPlan& plan, std::uint64_t imageLength,
             unsigned workers)
      : files_(files),
        plan_(plan),
        method_(plan.layout.method),
        blockSize_(plan.layout.blockSize),
        imageLength_(imageLength),
        pieceImage_(blockSize_ == 0
                        ? kPieceBytes
                        : kPieceBytes / (blockSize_ + layout::kChecksumSize) * blockSize_),
        pieces_((imageLength + pieceImage_ - 1) / pieceImage_),
        workers_(workers) {}

  std::optional<std::expected<ImagePass, Failure>> run() {
    if (!makeSlots()) return std::expected<ImagePass, Failure>(std::unexpected(outOfMemory()));
    std::vector<std::jthread> threads;
    try {
      for (unsigned w = 0; w < workers_; ++w) threads.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      // The workers that started suffice; with none, the pass in order.
    }
    if (threads.empty()) return std::nullopt;
    auto written = writeInOrder();
    stop_ = true;
    progress_.changed();
    return written;
  }

 private:
  bool makeSlots() {
    const std::size_t count = std::size_t{workers_} * kSlotsPerWorker;
    for (std::size_t s = 0; s < count; ++s) {
      slots_.emplace_back(s);
      if (!slots_.back().memory.allocated()) return false;
    }
    return true;
  }

  // The calling thread: each piece's output in turn, and what the pass saw.
  std::expected<ImagePass, Failure> writeInOrder() {
    ImagePass pass;
    for (std::uint64_t i = 0; i < pieces_; ++i) {
      Slot& slot = slots_[static_cast<std::size_t>(i % slots_.size())];
      progress_.await([&] { return slot.piece == i && slot.ready; });
      if (slot.failure) return std::unexpected(traced(*slot.failure));
      pass.value = checksum::combine(method_, pass.value, slot.value, slot.imageBytes);
      pass.length += slot.imageBytes;
      if (auto written = writeFully(files_.output, files_.outputName, slot.output); !written) {
        return std::unexpected(written.error());
      }
      slot.ready = false;
      slot.piece = i + slots_.size();
      progress_.changed();
    }
    return pass;
  }

  // A worker: the next piece that no worker took, into its slot once that
  // slot's piece before is written.
  void work() {
    platform::Result<DiskFilePtr> own = files_.input.reopenForThread();
    DiskFile& file = own ? **own : files_.input;
    for (;;) {
      const std::uint64_t i = next_.fetch_add(1);
      if (i >= pieces_) return;
      Slot& slot = slots_[static_cast<std::size_t>(i % slots_.size())];
      progress_.await([&] { return stop_ || (slot.piece == i && !slot.ready); });
      if (stop_) return;
      try {
        fill(file, i, slot);
      } catch (const std::bad_alloc&) {
        slot.failure = platform::failureOf(platform::FailureKind::outOfMemory);
      }
      slot.ready = true;
      progress_.changed();
    }
  }

  void fill(DiskFile& file, std::uint64_t i, Slot& slot) {
    const std::uint64_t begin = i * pieceImage_;
    const auto length = static_cast<std::size_t>(std::min(pieceImage_, imageLength_ - begin));
    std::span<std::uint8_t> bytes = slot.memory.span().first(length);
    for (std::size_t done = 0; done < length;) {
      platform::Result<std::size_t> got = file.readAt(begin + done, bytes.subspan(done));
      if (!got || *got == 0) {
        slot.failure = platform::operationFailure(
            "read", files_.inputName, got ? platform::otherError(kImageChanged) : got.error());
        return;
      }
      done += std::min(*got, length - done);
    }
    slot.imageBytes = length;
    if (blockSize_ == 0) {
      slot.value = checksum::update(method_, 0, bytes);
      slot.output = bytes;
      return;
    }
    layOutBlocks(bytes, slot);
  }

  // Each block followed by its field, and the piece's value from its blocks'.
  void layOutBlocks(std::span<const std::uint8_t> bytes, Slot& slot) {
    std::span<std::uint8_t> out = slot.memory.span().subspan(kPieceBytes);
    checksum::ImageChecksum image(method_, blockSize_);
    image.addData(bytes);
    const auto size = static_cast<std::size_t>(blockSize_);
    BlockBatch values;
    std::size_t end = 0;
    for (std::size_t at = 0; at < bytes.size();) {
      const auto rest = bytes.subspan(at);
      const std::size_t count = std::min(values.size(), (rest.size() + size - 1) / size);
      blockValues(method_, rest, size, std::span(values).first(count));
      for (std::size_t k = 0; k < count; ++k) {
        const auto block = rest.subspan(k * size, std::min(size, rest.size() - k * size));
        std::memcpy(out.data() + end, block.data(), block.size());
        const auto field = layout::checksumBytes(values[k], plan_.layout.order);
        std::memcpy(out.data() + end + block.size(), field.data(), field.size());
        image.addBlock(values[k], block.size());
        at += block.size();
        end += block.size() + field.size();
      }
    }
    slot.output = out.first(end);
    slot.value = image.value();
  }

  const PassFiles& files_;
  const BodyPlan& plan_;
  const Method method_;
  const std::uint64_t blockSize_;
  const std::uint64_t imageLength_;
  const std::uint64_t pieceImage_;  // the image bytes of a piece: whole blocks
  const std::uint64_t pieces_;
  const unsigned workers_;
  std::deque<Slot> slots_;  // which never moves them: they hold atomics
  std::atomic<std::uint64_t> next_ = 0;
  platform::Progress progress_;
  std::atomic<bool> stop_ = false;
};

}  // namespace

unsigned pieceWorkers(std::uint64_t length) {
  // The calling thread, which writes, needs a CPU of its own too.
  static const unsigned others = platform::usableCpuCount() - 1;
  return threadsForImage(length, others);
}

std::optional<std::expected<ImagePass, Failure>> writeBodyInPieces(const PassFiles& files,
                                                                   const BodyPlan& plan,
                                                                   std::uint64_t imageLength,
                                                                   unsigned workers) {
  const std::uint64_t blockSize = plan.layout.blockSize;
  if (workers == 0 || imageLength == 0 || checksum::entryOf(plan.layout.method) == nullptr ||
      blockSize + layout::kChecksumSize > kPieceBytes) {
    return std::nullopt;
  }
  CallScope scope(blockSize == 0 ? "writeWholeBody" : "writeBlockBody");
  return PiecesPass(files, plan, imageLength, workers).run();
}

}  // namespace builder
