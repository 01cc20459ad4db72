#include "checker/check.h"

#include <algorithm>
#include <functional>

#include "checker/detect.h"
#include "checker/parallel.h"
#include "layout/names.h"
#include "platform/platform.h"

namespace checker {
namespace {

using checksum::Method;
using layout::ByteOrder;

constexpr std::size_t kReadSize = std::size_t{1} << 20;

// Reads the whole open file from its start, piece by piece. It must hold
// exactly length bytes: a file that changes between passes is not judged.
std::optional<std::string> readPass(platform::File& file, std::span<std::uint8_t> buffer,
                                    std::uint64_t length,
                                    const std::function<void(std::span<const std::uint8_t>)>& use) {
  if (auto rewound = platform::rewindFile(file); !rewound) return "read: " + rewound.error();
  std::uint64_t total = 0;
  for (;;) {
    auto got = platform::readSome(file, buffer);
    if (!got) return "read: " + got.error();
    if (*got == 0) break;
    total += *got;
    if (total > length) break;
    use(buffer.first(*got));
  }
  if (total != length) return std::string("the file changed while it was read");
  return std::nullopt;
}

std::optional<platform::FileIdentity> identityOf(const std::string& name) {
  auto info = platform::nameInfo(name);
  if (!info || info->kind == platform::FileKind::missing) return std::nullopt;
  if (info->kind == platform::FileKind::symlink) {
    if (!info->hasTarget) return std::nullopt;
    return info->target;
  }
  return info->identity;
}

// The image's bytes, as they come, against those of another file.
class ImageComparer {
 public:
  ImageComparer(platform::File& file, ImageComparison& result)
      : file_(file), result_(result), buffer_(64 * 1024) {}

  void compare(std::span<const std::uint8_t> piece) {
    while (!piece.empty() && !result_.firstDifference && !failed_) {
      if (at_ == fill_ && !refill()) {
        result_.firstDifference = offset_;  // the image file is shorter
        return;
      }
      const std::size_t n = std::min(piece.size(), fill_ - at_);
      auto mismatch = std::mismatch(piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(n),
                                    buffer_.begin() + static_cast<std::ptrdiff_t>(at_));
      if (mismatch.first != piece.begin() + static_cast<std::ptrdiff_t>(n)) {
        result_.firstDifference =
            offset_ + static_cast<std::uint64_t>(mismatch.first - piece.begin());
        return;
      }
      at_ += n;
      offset_ += n;
      piece = piece.subspan(n);
    }
  }

  // After the last piece: the image file may go on.
  std::optional<std::string> finish() {
    if (failed_) return error_;
    if (!result_.firstDifference && (at_ != fill_ || refill())) result_.firstDifference = offset_;
    return std::nullopt;
  }

 private:
  bool refill() {
    auto got = platform::readSome(file_, buffer_);
    if (!got) {
      failed_ = true;
      error_ = "read " + result_.name + ": " + got.error();
      return false;
    }
    at_ = 0;
    fill_ = *got;
    return fill_ != 0;
  }

  platform::File& file_;
  ImageComparison& result_;
  std::vector<std::uint8_t> buffer_;
  std::size_t at_ = 0, fill_ = 0;
  std::uint64_t offset_ = 0;
  bool failed_ = false;
  std::string error_;
};

// Writes the image under a name of its own beside OUT, and gives it OUT's
// name only once every byte verified.
class Extraction {
 public:
  explicit Extraction(std::string out) : out_(std::move(out)) {}
  ~Extraction() {
    if (file_ && file_->isOpen()) {
      (void)platform::closeFile(*file_);
      (void)platform::removeName(temporary_);
    }
  }

  std::optional<std::string> open() {
    if (auto usable = platform::checkOutputName(out_); !usable) return usable.error();
    const std::string stem = out_ + ".fwSealcheck-" + std::to_string(platform::processId());
    for (int attempt = 0; attempt < 100; ++attempt) {
      temporary_ = attempt == 0 ? stem : stem + "-" + std::to_string(attempt);
      auto created = platform::createNewFile(temporary_);
      if (created) {
        file_.emplace(std::move(*created));
        return std::nullopt;
      }
      if (platform::nameInfo(temporary_).value_or(platform::FileInfo{}).kind ==
          platform::FileKind::missing) {
        return "open " + temporary_ + ": " + created.error();
      }
    }
    return "open " + temporary_ + ": every temporary name is taken";
  }

  void write(std::span<const std::uint8_t> data) {
    while (!data.empty() && !error_) {
      auto wrote = platform::writeSome(*file_, data);
      if (!wrote || *wrote == 0) {
        error_ = "write " + temporary_ + ": " + (wrote ? "no byte was written" : wrote.error());
        return;
      }
      data = data.subspan(*wrote);
    }
  }

  std::optional<std::string> commit() {
    if (error_) return error_;
    if (auto closed = platform::closeFile(*file_); !closed) {
      (void)platform::removeName(temporary_);
      return "close " + temporary_ + ": " + closed.error();
    }
    if (auto renamed = platform::renameReplacing(temporary_, out_); !renamed) {
      (void)platform::removeName(temporary_);
      return "rename " + temporary_ + " " + out_ + ": " + renamed.error();
    }
    return std::nullopt;
  }

 private:
  std::string out_;
  std::string temporary_;
  std::optional<platform::File> file_;
  std::optional<std::string> error_;
};

std::vector<Params> givenCandidates(const std::vector<Method>& methods,
                                    const std::vector<ByteOrder>& orders, std::uint64_t blockSize) {
  std::vector<Params> candidates;
  for (ByteOrder order : orders) {
    for (Method method : methods) candidates.push_back({method, order, blockSize});
  }
  return candidates;
}

std::optional<std::string> refuseOutput(const std::string& out,
                                        const std::vector<std::string>& inputs) {
  auto info = platform::nameInfo(out);
  if (info && info->kind == platform::FileKind::directory) return "is a directory";
  auto target = identityOf(out);
  if (!target) return std::nullopt;
  for (const std::string& input : inputs) {
    if (identityOf(input) == target) return "this name leads to an input, " + input;
  }
  return std::nullopt;
}

}  // namespace

FileReport checkFile(const std::string& file, const CheckOptions& options,
                     const std::vector<std::string>& inputs) {
  FileReport report;
  report.file = file;
  auto fail = [&](std::string message) {
    report.error = std::move(message);
    return report;
  };

  std::vector<Method> methods{Method::sum32, Method::crc32};
  const auto clues = layout::nameClues(file);
  if (clues) report.nameTag = clues->tag;
  if (options.method) {
    methods = {*options.method};
  } else if (!clues) {
    return fail(
        "the name ends in \"]\" but not in .sum32[TAG] or .crc32[TAG]; give -t to check it "
        "anyway");
  } else if (clues->method != Method::unknown) {
    methods = {clues->method};
  }
  std::vector<ByteOrder> orders{ByteOrder::little, ByteOrder::big};
  if (options.order) orders = {*options.order};

  auto opened = platform::openForReading(file);
  if (!opened) return fail("open: " + opened.error());
  platform::File input = std::move(*opened);
  auto info = platform::fileInfo(input);
  if (!info) return fail("open: " + info.error());
  if (info->kind == platform::FileKind::directory) return fail("is a directory");
  if (info->kind != platform::FileKind::regular) return fail("not a regular file");
  report.fileLength = info->size;
  if (report.fileLength == 0)
    return fail("empty: an upgrade file holds at least its 4-byte trailer");
  if (report.fileLength < layout::kChecksumSize) {
    return fail(std::to_string(report.fileLength) +
                " bytes: too short for an upgrade file, whose trailer alone takes 4");
  }

  std::vector<Params> candidates;
  if (options.blockSize) {
    if (!layout::imageLengthOf(report.fileLength, *options.blockSize)) {
      report.found = true;
      report.params = {methods.front(), orders.front(), *options.blockSize};
      report.faults.add({FaultKind::length, 0, report.fileLength, 0, 0});
      return report;
    }
    candidates = givenCandidates(methods, orders, *options.blockSize);
  } else {
    ScanRequest request{report.fileLength};
    request.sum32 = std::ranges::find(methods, Method::sum32) != methods.end();
    request.crc32 = std::ranges::find(methods, Method::crc32) != methods.end();
    request.little = std::ranges::find(orders, ByteOrder::little) != orders.end();
    request.big = std::ranges::find(orders, ByteOrder::big) != orders.end();
    ScanResult scan;
    if (auto failed = scanInParallel(input, request, threadsFor(report.fileLength), scan)) {
      return fail(*failed);
    }
    candidates = std::move(scan.candidates);
    report.moreCandidates = scan.dropped;
    if (candidates.empty()) return report;  // nothing fits: found stays false
  }

  std::vector<Verdict> verdicts(candidates.size());
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (auto failed = verifyInParallel(input, candidates[i], report.fileLength,
                                       threadsFor(report.fileLength), verdicts[i])) {
      return fail(*failed);
    }
    // The tag in the name must be the trailer's bytes.
    const std::string tag = layout::checksumTag(verdicts[i].trailer, candidates[i].order);
    if (report.nameTag && *report.nameTag != tag)
      verdicts[i].faults.add({FaultKind::tag, 0, 0, 0, 0});
  }
  if (auto now = platform::fileInfo(input); !now || now->size != report.fileLength) {
    return fail("the file changed while it was read");
  }
  std::size_t chosen = 0;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (verdicts[i].faults.total < verdicts[chosen].faults.total) chosen = i;
  }
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (i != chosen && verdicts[i].faults.total == 0) report.alsoVerifies.push_back(candidates[i]);
  }
  const Verdict& best = verdicts[chosen];
  report.found = true;
  report.params = candidates[chosen];
  report.imageLength = best.imageLength;
  report.blockCount = best.blockCount;
  report.tag = layout::checksumTag(best.trailer, report.params.order);
  report.faults = best.faults;

  if (!options.image && !(options.extract && report.ok())) return report;

  // One more pass for the image: compare it, write it out, or both.
  std::optional<platform::File> imageFile;
  std::optional<ImageComparer> comparer;
  if (options.image) {
    report.image = ImageComparison{*options.image, 0, std::nullopt};
    auto openedImage = platform::openForReading(*options.image);
    if (!openedImage) return fail("open " + *options.image + ": " + openedImage.error());
    imageFile.emplace(std::move(*openedImage));
    comparer.emplace(*imageFile, *report.image);
  }
  std::optional<Extraction> extraction;
  if (options.extract && report.ok()) {
    if (auto refused = refuseOutput(*options.extract, inputs)) {
      return fail("extract to " + *options.extract + ": " + *refused);
    }
    extraction.emplace(*options.extract);
    if (auto failed = extraction->open()) return fail("extract: " + *failed);
  }
  Verifier again(report.params, report.fileLength);
  auto sink = [&](std::span<const std::uint8_t> piece) {
    if (comparer) comparer->compare(piece);
    if (extraction) extraction->write(piece);
  };
  platform::PageBuffer memory(kReadSize);
  if (!memory.allocated()) return fail("out of memory");
  if (auto failed =
          readPass(input, memory.span(), report.fileLength,
                   [&](std::span<const std::uint8_t> piece) { again.feed(piece, sink); })) {
    return fail(*failed);
  }
  // The same faults as before, but for the tag, which is not the verifier's.
  std::uint64_t faultsBefore = report.faults.total;
  if (report.nameTag && *report.nameTag != report.tag) --faultsBefore;
  if (again.faults().total != faultsBefore) return fail("the file changed while it was read");
  if (comparer) {
    if (auto failed = comparer->finish()) return fail(*failed);
    report.image->length =
        imageFile ? platform::fileInfo(*imageFile).value_or(platform::FileInfo{}).size : 0;
    if (report.image->firstDifference) {
      report.faults.add({FaultKind::image, 0, *report.image->firstDifference, 0, 0});
    }
  }
  if (extraction) {
    if (!report.ok()) return report;  // the image differs: nothing is extracted
    if (auto failed = extraction->commit()) return fail("extract: " + *failed);
    report.extractedTo = options.extract;
  }
  return report;
}

}  // namespace checker
