// SPDX-License-Identifier: Apache-2.0
#include "checker/extraction/extract.h"

#include <algorithm>

#include "checker/report.h"
#include "platform/output_file.h"

namespace checker {
namespace {

using platform::Disk;
using platform::DiskFile;
using platform::DiskFilePtr;
using platform::ErrorKind;
using platform::errorOf;
using platform::FileKind;
using platform::otherError;

// The image's bytes, as they come, against those of another file.
class ImageComparer {
 public:
  ImageComparer(DiskFile& file, ImageComparison& result)
      : file_(file), result_(result), buffer_(64 * 1024) {}

  void compare(std::span<const std::uint8_t> piece) {
    while (!piece.empty() && !result_.firstDifference && !error_) {
      if (at_ == fill_ && !refill()) {
        if (!error_) result_.firstDifference = offset_;  // the image file is shorter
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
  std::expected<void, Failure> finish() {
    if (!error_ && !result_.firstDifference && (at_ != fill_ || refill())) {
      result_.firstDifference = offset_;
    }
    while (!error_ && fill_ != 0) (void)refill();  // its length, to show
    if (error_) return std::unexpected(*error_);
    result_.length = length_;
    return {};
  }

 private:
  bool refill() {
    auto got = file_.readSome(buffer_);
    if (!got) {
      error_ = operationFailure("read", result_.name, got.error());
      fill_ = 0;
      return false;
    }
    at_ = 0;
    fill_ = std::min(*got, buffer_.size());
    length_ += fill_;
    return fill_ != 0;
  }

  DiskFile& file_;
  ImageComparison& result_;
  std::vector<std::uint8_t> buffer_;
  std::size_t at_ = 0, fill_ = 0;
  std::uint64_t offset_ = 0, length_ = 0;
  std::optional<Failure> error_;
};

std::optional<platform::FileIdentity> identityOf(Disk& disk, const std::string& name) {
  auto info = disk.nameInfo(name);
  if (!info || info->kind == FileKind::missing) return std::nullopt;
  if (info->kind == FileKind::symlink) {
    if (!info->hasTarget) return std::nullopt;
    return info->target;
  }
  return info->identity;
}

bool isInput(Disk& disk, const platform::FileIdentity& identity,
             const std::vector<std::string>& inputs) {
  return std::ranges::any_of(
      inputs, [&](const std::string& input) { return identityOf(disk, input) == identity; });
}

// OUT's folder, as a prefix: "" for the current one.
std::string folderOf(const std::string& out) {
  const std::size_t slash = out.find_last_of(platform::pathSeparators());
  return slash == std::string::npos ? std::string() : out.substr(0, slash + 1);
}

constexpr std::string_view kTemporaryPrefix = ".fwSealcheck-";
constexpr const char* kEveryNameTaken = "every temporary name is taken";

// The temporary name beside OUT: short, so that it is never longer than the
// longer of OUT and that name, and holding the run's process number.
std::string temporaryNameBeside(const std::string& out, int attempt) {
  std::string name =
      folderOf(out) + std::string(kTemporaryPrefix) + std::to_string(platform::processId());
  if (attempt != 0) name += "-" + std::to_string(attempt);
  return name;
}

// The process number in ".fwSealcheck-PID" or ".fwSealcheck-PID-N"; nothing
// for any other name.
std::optional<std::uint32_t> temporaryNameProcess(std::string_view name) {
  auto isNumber = [](std::string_view part) {
    return !part.empty() && std::ranges::all_of(part, [](char c) { return c >= '0' && c <= '9'; });
  };
  if (!name.starts_with(kTemporaryPrefix)) return std::nullopt;
  name.remove_prefix(kTemporaryPrefix.size());
  const std::size_t dash = name.find('-');
  const std::string_view process = name.substr(0, dash);
  if (!isNumber(process) || (dash != std::string_view::npos && !isNumber(name.substr(dash + 1)))) {
    return std::nullopt;
  }
  std::uint32_t id = 0;
  for (char c : process) {
    if (id > (UINT32_MAX - 9) / 10) return UINT32_MAX;  // no process has it
    id = id * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return id;
}

// The temporaries of runs that were killed before they could remove them;
// those of living runs are held by them and stay. A run holds its named file
// only from just after it is created, so the file of a run that is still
// alive stays even when it is not held (yet); one of this run's number was
// left by an earlier process of that number.
void removeAbandonedTemporaries(Disk& disk, const std::string& folder) {
  auto names = disk.listFolder(folder);
  if (!names) return;
  for (const std::string& name : *names) {
    const auto owner = temporaryNameProcess(name);
    if (!owner || (*owner != platform::processId() && disk.processRunning(*owner))) continue;
    (void)disk.removeAbandoned(folder + name);
  }
}

}  // namespace

bool extractsToStandardOutput(Disk& disk, const std::string& out) {
  if (out == kStandardOutputName) return true;
  // /dev/stdout, /dev/fd/1, /proc/self/fd/1: links to what standard output is.
  auto info = disk.nameInfo(out);
  if (!info || info->kind != FileKind::symlink || !info->hasTarget) return false;
  auto output = disk.openStandardOutput();
  if (!output) return false;
  auto stdoutInfo = (*output)->info();
  return stdoutInfo && stdoutInfo->identity == info->target;
}

namespace {

// Where the image goes: a temporary file that takes OUT's name only once
// every byte has verified, or standard output. The temporary file has no
// name until then where the system allows it; a named one is removed if the
// run fails or a stop signal ends it, and by a later run if it was killed.
class Extraction {
 public:
  Extraction(Disk& disk, std::string out)
      : disk_(disk),
        out_(std::move(out)),
        toStandardOutput_(extractsToStandardOutput(disk, out_)) {}
  Extraction(const Extraction&) = delete;
  ~Extraction() {
    if (file_ && !committed_) {
      (void)file_->close();
      if (!temporary_.empty()) (void)disk_.removeName(temporary_);
    }
  }

  bool toStandardOutput() const { return toStandardOutput_; }

  std::expected<void, Failure> open(const std::vector<std::string>& inputs) {
    auto refuse = [&](platform::Error why) {
      return std::unexpected(operationFailure("extract to", out_, std::move(why)));
    };
    if (toStandardOutput()) {
      auto opened = disk_.openStandardOutput();
      if (!opened) return refuse(opened.error());
      auto info = (*opened)->info();
      if (info && info->kind == FileKind::regular && isInput(disk_, info->identity, inputs)) {
        return refuse(otherError("standard output is one of the inputs"));
      }
      file_ = std::move(*opened);
      return {};
    }
    // No name is no file, said as the system says it, and not as a rename
    // of the temporary file that fails.
    if (out_.empty()) return refuse(platform::fileNotFound());
    // OUT is replaced by a rename, so a link there goes and what it leads to
    // stays; anything but a regular file is not ours to replace, and neither
    // is a link to one (a device, a pipe, a terminal).
    auto info = disk_.nameInfo(out_);
    if (!info) return refuse(info.error());
    if (info->kind == FileKind::directory) return refuse(errorOf(ErrorKind::isDirectory));
    if (info->kind == FileKind::other) return refuse(errorOf(ErrorKind::notRegularFile));
    if (info->kind == FileKind::symlink && info->hasTarget &&
        info->targetKind != FileKind::regular) {
      return refuse(otherError("this name leads to something that is not a regular file"));
    }
    if (auto target = identityOf(disk_, out_); target && isInput(disk_, *target, inputs)) {
      return refuse(otherError("this name leads to an input"));
    }
    if (auto usable = disk_.checkOutputName(out_); !usable) return refuse(usable.error());
    removeAbandonedTemporaries(disk_, folderOf(out_));
    if (auto unnamed = disk_.createUnnamedFile(folderOf(out_))) {
      file_ = std::move(*unnamed);
      return {};
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string name = temporaryNameBeside(out_, attempt);
      auto created = disk_.createNewFile(name);
      if (created) {
        file_ = std::move(*created);
        temporary_ = std::move(name);
        file_->setOnInterrupt(temporary_, platform::OnInterrupt::remove);
        return {};
      }
      auto there = disk_.nameInfo(name);
      if (there && there->kind == FileKind::missing) {
        return std::unexpected(operationFailure("open", name, created.error()));
      }
    }
    return refuse(otherError(kEveryNameTaken));
  }

  // The image's space, set aside in the temporary file before it is
  // written; a hint, as for the writer's output.
  void reserve(std::uint64_t length) {
    if (!toStandardOutput()) (void)file_->reserve(length);
  }

  // The first failure is kept for commit, and nothing is written after it.
  void write(std::span<const std::uint8_t> data) {
    if (error_) return;
    if (auto written = platform::writeAll(*file_, shownName(), data); !written) {
      error_ = written.error();
    }
  }

  std::expected<void, Failure> commit() {
    if (error_) return std::unexpected(*error_);
    if (toStandardOutput()) {
      committed_ = true;
      auto closed = file_->close();
      if (!closed) {
        return std::unexpected(operationFailure("close", "standard output", closed.error()));
      }
      return {};
    }
    if (temporary_.empty()) {
      if (auto named = nameUnnamedFile(); !named) return named;
    }
    // Renamed while still held: until then, no other run takes the file for
    // a killed run's leftover. One that fails to close loses OUT's name.
    const platform::Handover handover = platform::nameThenClose(disk_, *file_, temporary_, out_,
                                                                platform::AfterFailedClose::remove);
    if (!handover.renamed) {
      return std::unexpected(
          operationFailure("rename", temporary_ + " " + out_, handover.renamed.error()));
    }
    committed_ = true;
    if (!handover.closed) {
      return std::unexpected(operationFailure("close", out_, handover.closed.error()));
    }
    return {};
  }

 private:
  std::string shownName() const {
    if (toStandardOutput()) return "standard output";
    return temporary_.empty() ? out_ : temporary_;
  }

  // A name beside OUT for the unnamed file, for the rename that replaces OUT.
  std::expected<void, Failure> nameUnnamedFile() {
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string name = temporaryNameBeside(out_, attempt);
      // Set first: a stop signal between the two must not leave the name.
      file_->setOnInterrupt(name, platform::OnInterrupt::remove);
      auto linked = file_->link(name);
      if (linked) {
        temporary_ = std::move(name);
        return {};
      }
      file_->setOnInterrupt(name, platform::OnInterrupt::keep);
      auto there = disk_.nameInfo(name);
      if (!there || there->kind == FileKind::missing) {
        return std::unexpected(operationFailure("link", name, linked.error()));
      }
    }
    return std::unexpected(operationFailure("extract to", out_, otherError(kEveryNameTaken)));
  }

  Disk& disk_;
  std::string out_;
  bool toStandardOutput_;
  std::string temporary_;
  DiskFilePtr file_;
  bool committed_ = false;
  std::optional<Failure> error_;
};

}  // namespace

std::expected<void, Failure> oneImageToExtract(const FileReport& report,
                                               const Judgement& judgement) {
  std::string others;
  std::uint64_t differing = 0;
  for (const Params& other : judgement.alsoValid) {
    if (other.blockSize == report.params.blockSize) continue;
    if (++differing <= kLayoutsListed) others += "; " + describe(other);
  }
  // Those not listed all have larger block sizes.
  differing += judgement.alsoValidCount - judgement.alsoValid.size();
  if (differing > kLayoutsListed) {
    others += "; and " + plural(differing - kLayoutsListed, "more layout", "more layouts");
  }
  const std::string valid =
      "cannot tell which image to extract: it is valid as " + describe(report.params) + others;
  if (differing != 0) return std::unexpected(refusal(valid + "; give -s, -t and -e"));
  // A layout that was not examined may be valid too, with its own image.
  if (report.unverified != 0) {
    return std::unexpected(refusal(
        valid + ", and " + plural(report.unverified, "other layout was", "other layouts were") +
        " not examined; give -s, -t and -e"));
  }
  return {};
}

namespace {

// A pass over the file in order, its image handed to the sink; it must give
// the verdict the file was judged by.
std::expected<void, Failure> passAgain(DiskFile& file, const FileReport& report,
                                       const Verdict& judged, const ImageSink& sink) {
  auto again = verifyInParallel(file, report.params, report.fileLength, 1, sink);
  if (!again) return std::unexpected(again.error());
  if (*again != judged) return std::unexpected(failureOf(FailureKind::fileChanged));
  return {};
}

// The image compared with the file given, which is held open from here on.
struct Comparison {
  DiskFilePtr imageFile;
  std::optional<ImageComparer> comparer;
};

std::expected<void, Failure> openComparison(Disk& disk, const std::string& image,
                                            FileReport& report, Comparison& comparison) {
  report.image = ImageComparison{image, 0, std::nullopt};
  auto opened = disk.openForReading(image);
  if (!opened) return std::unexpected(operationFailure("open", image, opened.error()));
  comparison.imageFile = std::move(*opened);
  comparison.comparer.emplace(*comparison.imageFile, *report.image);
  return {};
}

// After the pass: an image that differs is a fault of the file's report.
std::expected<void, Failure> finishComparison(ImageComparer& comparer, FileReport& report) {
  if (auto compared = comparer.finish(); !compared) return compared;
  if (report.image->firstDifference) {
    report.faults.add({FaultKind::image, 0, *report.image->firstDifference, 0, 0});
  }
  return {};
}

}  // namespace

std::expected<void, Failure> streamImage(Disk& disk, DiskFile& file, FileReport& report,
                                         const Verdict& judged, const CheckOptions& options,
                                         const std::vector<std::string>& inputs) {
  Comparison comparison;
  if (options.image) {
    if (auto opened = openComparison(disk, *options.image, report, comparison); !opened) {
      return opened;
    }
  }
  std::optional<Extraction> extraction;
  if (options.extract && report.ok()) {
    extraction.emplace(disk, *options.extract);
    if (auto opened = extraction->open(inputs); !opened) return opened;
    extraction->reserve(report.imageLength);
  }
  // Standard output cannot be taken back, so it gets the image only from a
  // pass after the one that verified it, and that pass must verify too.
  const bool delayed = extraction && extraction->toStandardOutput();
  auto passed = passAgain(file, report, judged, [&](std::span<const std::uint8_t> piece) {
    if (comparison.comparer) comparison.comparer->compare(piece);
    if (extraction && !delayed) extraction->write(piece);
  });
  if (!passed) return passed;
  if (comparison.comparer) {
    if (auto finished = finishComparison(*comparison.comparer, report); !finished) return finished;
  }
  if (!extraction || !report.ok()) return {};  // a differing image is not extracted
  if (delayed) {
    auto streamed = passAgain(file, report, judged, [&](std::span<const std::uint8_t> piece) {
      extraction->write(piece);
    });
    if (!streamed) return streamed;
  }
  if (auto now = file.info(); !now || now->size != report.fileLength) {
    return std::unexpected(failureOf(FailureKind::fileChanged));
  }
  if (auto committed = extraction->commit(); !committed) return committed;
  report.extractedTo = options.extract;
  return {};
}

}  // namespace checker
