#include "builder/upgrade.h"

#include "builder/engine.h"
#include "builder/sealcode.h"
#include "layout/layout.h"
#include "layout/names.h"

namespace builder {
namespace {

constexpr const char* kIsTheInput = "this name leads to the input image";
constexpr const char* kNotRegular = "not a regular file";
constexpr const char* kImageChanged = "the image changed while it was read";
// A name that keeps changing under the run is someone else's business.
constexpr int kOpenAttempts = 4;

bool holdsSeparator(const std::string& word) {
  return word.find_first_of("/\\") != std::string::npos;
}

bool leadsTo(const platform::FileInfo& info, const platform::FileIdentity& file) {
  if (info.kind == platform::FileKind::missing) return false;
  return info.identity == file || (info.hasTarget && info.target == file);
}

// Opens the provisional file for this run alone. Nothing is written through a
// link, the input is never opened for writing, and a file that another run
// holds is left to it. Only a plain file of one link is reused: it is written
// over from its start and cut to its new length at the end, never emptied
// first (see setFileLength).
std::expected<DiskFilePtr, Fatal> openProvisional(Disk& disk, const std::string& name,
                                                  const platform::FileIdentity& input) {
  auto refuse = [&](const std::string& message) {
    return std::unexpected(fileFailure("open", name, message));
  };
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    platform::Result<platform::FileInfo> before = disk.nameInfo(name);
    if (!before) return refuse(before.error());
    if (leadsTo(*before, input)) return refuse(kIsTheInput);
    if (before->kind == platform::FileKind::directory) return refuse("is a directory");
    if (before->kind == platform::FileKind::other) return refuse(kNotRegular);
    if (before->kind == platform::FileKind::symlink || before->links > 1) {
      // The link goes; what it leads to stays as it is.
      if (auto removed = disk.removeName(name); !removed) return refuse(removed.error());
      continue;
    }

    platform::Result<DiskFilePtr> output = disk.openForWriting(name);
    if (!output) return refuse(output.error());
    platform::Result<platform::FileInfo> opened = (*output)->info();
    if (!opened) return refuse(opened.error());
    if (opened->identity == input) return refuse(kIsTheInput);
    if (opened->kind != platform::FileKind::regular) return refuse(kNotRegular);
    // The claim is ours now; make sure it is still the file of that name.
    platform::Result<platform::FileInfo> now = disk.nameInfo(name);
    if (!now) return refuse(now.error());
    if (now->kind != platform::FileKind::regular || now->identity != opened->identity ||
        opened->links > 1) {
      continue;
    }
    return std::move(*output);
  }
  return refuse("the name kept changing while it was opened");
}

struct OpenedImage {
  DiskFile& file;
  const platform::FileInfo& info;
};

// Everything after the output is claimed: the body, the trailer, the cut to
// length, and the finishing stage.
std::expected<Finish, Fatal> writeUpgradeFile(Disk& disk, const BuildRequest& request,
                                              const std::string& provisionalName,
                                              const OpenedImage& input, DiskFile& output,
                                              StreamBuffers& buffers) {
  const std::string& name = request.name;
  const std::string& methodWord = request.methodWord;
  // The words are read once; the run carries what they mean.
  const checksum::Method method = checksum::methodFromWord(methodWord);
  const layout::ByteOrder order = layout::byteOrderFromWord(request.byteOrderWord);
  const std::uint64_t blockSize =
      request.blockSize > 0 ? static_cast<std::uint64_t>(request.blockSize) : 0;
  // A stop signal leaves the file as far as it was written, without the space
  // set aside past it. Set before the space is: a signal that comes while or
  // just after it is set aside must give it back too.
  output.setOnInterrupt(provisionalName, platform::OnInterrupt::cutToPosition);
  // The space that the file will take, set aside before the first write, so
  // that the system does not extend the file page by page. A hint only: where
  // it fails, the writes find out what they find out, as before.
  if (input.info.kind == platform::FileKind::regular) {
    (void)output.reserve(layout::fileLength(input.info.size, blockSize));
  }
  auto body = writeBody({input.file, name, output, provisionalName},
                        {methodWord, method, order, request.blockSize}, buffers);
  if (!body) return std::unexpected(body.error());

  // A file is read again for the trailer, and must give what the body was
  // made of. A pipe or a device cannot be read twice; its trailer covers the
  // bytes of the one pass.
  DiskFilePtr secondInput;
  if (input.info.kind == platform::FileKind::regular) {
    platform::Result<DiskFilePtr> reopened = disk.openForReading(name);
    if (!reopened) return std::unexpected(fileFailure("open", name, reopened.error()));
    secondInput = std::move(*reopened);
    platform::Result<platform::FileInfo> again = secondInput->info();
    if (!again) return std::unexpected(fileFailure("read", name, again.error()));
    if (again->identity != input.info.identity) {
      return std::unexpected(fileFailure("read", name, kImageChanged));
    }
    auto reread = readImage(*secondInput, name, method, buffers.whole());
    if (!reread) return std::unexpected(reread.error());
    if (*reread != *body) return std::unexpected(fileFailure("read", name, kImageChanged));
  }
  const std::uint32_t trailer = finishSealcode({methodWord, method, body->value});
  auto trailerBytes = layout::checksumBytes(trailer, order);
  if (auto written = writeFully(output, provisionalName, trailerBytes); !written) {
    return std::unexpected(written.error());
  }
  // What is left of a longer leftover goes before the file can get its name,
  // and so does space set aside past its end: by this run, if the image
  // shrank before it was read, or by a run that was stopped midway. Never a
  // cut to 0 bytes: the trailer is there.
  const std::uint64_t length = layout::fileLength(body->length, blockSize);
  if (auto cut = output.setLength(length); !cut) {
    return std::unexpected(fileFailure("write", provisionalName, cut.error()));
  }
  // The rename would replace the image itself, when the final name leads to
  // it (app.bin a link to an earlier app.bin.sum32[…]). The run leaves
  // nothing behind.
  const std::string finalName =
      layout::finalName(provisionalName, layout::checksumTag(trailer, order));
  platform::Result<platform::FileInfo> there = disk.nameInfo(finalName);
  if (there && leadsTo(*there, input.info.identity)) {
    (void)disk.removeName(provisionalName);
    return std::unexpected(fileFailure("rename", provisionalName + " " + finalName, kIsTheInput));
  }

  return finishUpgradeFile(disk, {name, methodWord, order, trailer, body->length, provisionalName},
                           output);
}

}  // namespace

Finish finishUpgradeFile(Disk& disk, const FinishInput& input, DiskFile& output) {
  CallScope scope("finishUpgradeFile");
  std::string tag = layout::checksumTag(input.trailer, input.order);
  platform::writeStdout(input.name + " " + std::to_string(input.imageLength) + " " +
                        input.methodWord + " " + tag + "\n");

  auto renameFailed = [](const std::string& from, const std::string& to,
                         const std::string& message) {
    platform::writeStdout("重命名文件出错： rename " + from + " " + to + ": " + message + "\n");
  };
  // Renamed while still held, so no other run can slip its bytes in between.
  std::string finalName = layout::finalName(input.provisionalName, tag);
  platform::Status renamed = disk.renameReplacing(input.provisionalName, finalName);
  if (!renamed) renameFailed(input.provisionalName, finalName, renamed.error());

  if (auto closed = output.close(); !closed) {
    platform::writeStdout("close " + input.provisionalName + ": " + closed.error() + "\n");
    // The data may not have reached the file, so it must not keep the final name.
    if (renamed) {
      if (auto back = disk.renameReplacing(finalName, input.provisionalName); !back) {
        renameFailed(finalName, input.provisionalName, back.error());
      }
    }
    return Finish::notRenamed;
  }
  return renamed ? Finish::renamed : Finish::notRenamed;
}

std::expected<Finish, Fatal> ReadBinFile(Disk& disk, const BuildRequest& request) {
  CallScope scope("ReadBinFile");
  const std::string& name = request.name;
  const std::string& methodWord = request.methodWord;
  const std::string provisionalName = layout::provisionalName(name, methodWord);
  // The output belongs in the current directory; the method word must not
  // move it elsewhere.
  if (holdsSeparator(methodWord)) {
    return std::unexpected(
        fileFailure("open", provisionalName, "the method word holds a path separator"));
  }
  if (auto usable = disk.checkOutputName(provisionalName); !usable) {
    return std::unexpected(fileFailure("open", provisionalName, usable.error()));
  }
  if (name.empty()) {
    return std::unexpected(fileFailure("open", name, platform::fileNotFoundMessage()));
  }

  // Declared in opening order, so every way out closes them newest first.
  platform::Result<DiskFilePtr> firstInput = disk.openForReading(name);
  if (!firstInput) return std::unexpected(fileFailure("open", name, firstInput.error()));
  platform::Result<platform::FileInfo> image = (*firstInput)->info();
  if (!image) return std::unexpected(fileFailure("open", name, image.error()));
  // Said the same way on every system, and before the output is touched.
  if (image->kind == platform::FileKind::directory) {
    return std::unexpected(fileFailure("read", name, "is a directory"));
  }

  // Everything that can fail before the first byte changes comes first.
  auto buffers = allocateStreamBuffers();
  if (!buffers) return std::unexpected(buffers.error());
  auto output = openProvisional(disk, provisionalName, image->identity);
  if (!output) return std::unexpected(output.error());

  std::expected<Finish, Fatal> finished =
      writeUpgradeFile(disk, request, provisionalName, {**firstInput, *image}, **output, *buffers);
  if (!finished) {
    // A failed run gives back the space set aside past what it wrote; the
    // file stays, as a run stopped midway leaves it.
    (void)(*output)->cutAtPosition();
  }
  return finished;
}

std::expected<Finish, Fatal> ReadBinFile(const std::string& name, const std::string& methodWord,
                                         const std::string& byteOrderWord, std::int32_t blockSize) {
  return ReadBinFile(platform::realDisk(), {name, methodWord, byteOrderWord, blockSize});
}

}  // namespace builder
