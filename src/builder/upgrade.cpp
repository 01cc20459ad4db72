// SPDX-License-Identifier: Apache-2.0
#include "builder/upgrade.h"

#include "builder/engine.h"
#include "builder/sealcode.h"
#include "layout/layout.h"
#include "layout/names.h"
#include "platform/output_file.h"

namespace builder {
namespace {

using platform::ErrorKind;
using platform::errorOf;
using platform::otherError;

constexpr const char* kIsTheInput = "this name leads to the input image";
// A name that keeps changing under the run is someone else's business.
constexpr int kOpenAttempts = 4;

bool holdsSeparator(const std::string& word) {
  return word.find_first_of("/\\") != std::string::npos;
}

bool leadsTo(const platform::FileInfo& info, const platform::FileIdentity& file) {
  if (info.kind == platform::FileKind::missing) return false;
  return info.identity == file || (info.hasTarget && info.target == file);
}

// The output belongs in the current directory; the method word must not move
// it elsewhere. An empty input name is a missing file, said as the system
// says it.
std::expected<void, Failure> checkNames(Disk& disk, const BuildRequest& request,
                                        const std::string& provisionalName) {
  if (holdsSeparator(request.methodWord)) {
    return std::unexpected(
        fileFailure("open", provisionalName, otherError("the method word holds a path separator")));
  }
  if (auto usable = disk.checkOutputName(provisionalName); !usable) {
    return std::unexpected(fileFailure("open", provisionalName, usable.error()));
  }
  if (request.name.empty()) {
    return std::unexpected(fileFailure("open", request.name, platform::fileNotFound()));
  }
  return {};
}

struct InputImage {
  DiskFilePtr file;
  platform::FileInfo info;
};

// The image, open for the first pass, and what it is. A directory is said
// the same way on every system, and before the output is touched.
std::expected<InputImage, Failure> openInput(Disk& disk, const std::string& name) {
  platform::Result<DiskFilePtr> file = disk.openForReading(name);
  if (!file) return std::unexpected(fileFailure("open", name, file.error()));
  platform::Result<platform::FileInfo> info = (*file)->info();
  if (!info) return std::unexpected(fileFailure("open", name, info.error()));
  if (info->kind == platform::FileKind::directory) {
    return std::unexpected(fileFailure("read", name, errorOf(ErrorKind::isDirectory)));
  }
  return InputImage{std::move(*file), *info};
}

// Opens the provisional file for this run alone. Nothing is written through a
// link, the input is never opened for writing, and a file that another run
// holds is left to it. Only a plain file of one link is reused: it is written
// over from its start and cut to its new length at the end, never emptied
// first (see setFileLength).
std::expected<DiskFilePtr, Failure> openProvisional(Disk& disk, const std::string& name,
                                                    const platform::FileIdentity& input) {
  auto refuse = [&](platform::Error error) {
    return std::unexpected(fileFailure("open", name, std::move(error)));
  };
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    platform::Result<platform::FileInfo> before = disk.nameInfo(name);
    if (!before) return refuse(before.error());
    if (leadsTo(*before, input)) return refuse(otherError(kIsTheInput));
    if (before->kind == platform::FileKind::directory)
      return refuse(errorOf(ErrorKind::isDirectory));
    if (before->kind == platform::FileKind::other)
      return refuse(errorOf(ErrorKind::notRegularFile));
    if (before->kind == platform::FileKind::symlink || before->links > 1) {
      // The link goes; what it leads to stays as it is.
      if (auto removed = disk.removeName(name); !removed) return refuse(removed.error());
      continue;
    }

    platform::Result<DiskFilePtr> output = disk.openForWriting(name);
    if (!output) return refuse(output.error());
    platform::Result<platform::FileInfo> opened = (*output)->info();
    if (!opened) return refuse(opened.error());
    if (opened->identity == input) return refuse(otherError(kIsTheInput));
    if (opened->kind != platform::FileKind::regular)
      return refuse(errorOf(ErrorKind::notRegularFile));
    // The claim is ours now; make sure it is still the file of that name.
    platform::Result<platform::FileInfo> now = disk.nameInfo(name);
    if (!now) return refuse(now.error());
    if (now->kind != platform::FileKind::regular || now->identity != opened->identity ||
        opened->links > 1) {
      continue;
    }
    return std::move(*output);
  }
  return refuse(otherError("the name kept changing while it was opened"));
}

// What the steps after the claim share.
struct Run {
  Disk& disk;
  const BuildRequest& request;
  const std::string& provisionalName;
  DiskFile& input;
  const platform::FileInfo& image;
  DiskFile& output;
  StreamBuffers& buffers;
  const layout::Layout& layout = request.layout;
};

// The first pass: the body, into the claimed file.
std::expected<ImagePass, Failure> writeBodyOf(const Run& run) {
  // A stop signal leaves the file as far as it was written, without the space
  // set aside past it. Set before the space is: a signal that comes while or
  // just after it is set aside must give it back too.
  run.output.setOnInterrupt(run.provisionalName, platform::OnInterrupt::cutToPosition);
  // The space that the file will take, set aside before the first write, so
  // that the system does not extend the file page by page. A hint only: where
  // it fails, the writes find out what they find out, as before.
  const bool regular = run.image.kind == platform::FileKind::regular;
  if (regular) (void)run.output.reserve(layout::fileLength(run.image.size, run.layout.blockSize));
  return writeBody(
      {run.input, run.request.name, run.output, run.provisionalName},
      {run.request.methodWord, run.layout, regular ? std::optional(run.image.size) : std::nullopt},
      run.buffers);
}

// The second pass: a file is read again for the trailer, and must give what
// the body was made of; a large one in parts side by side. A pipe or a
// device cannot be read twice; its trailer covers the bytes of the one pass.
// The handle stays open as long as the run, as the first one does.
std::expected<DiskFilePtr, Failure> readAgain(const Run& run, const ImagePass& body) {
  if (run.image.kind != platform::FileKind::regular) return nullptr;
  const std::string& name = run.request.name;
  platform::Result<DiskFilePtr> second = run.disk.openForReading(name);
  if (!second) return std::unexpected(fileFailure("open", name, second.error()));
  platform::Result<platform::FileInfo> again = (*second)->info();
  if (!again) return std::unexpected(fileFailure("read", name, again.error()));
  if (again->identity != run.image.identity) {
    return std::unexpected(fileFailure("read", name, otherError(kImageChanged)));
  }
  auto reread =
      readImageInParts(**second, name, run.layout.method, body.length, rereadParts(body.length));
  if (!reread) return std::unexpected(reread.error());
  if (*reread != body) return std::unexpected(fileFailure("read", name, otherError(kImageChanged)));
  return std::move(*second);
}

// The trailer, then the cut: what is left of a longer leftover goes before
// the file can get its name, and so does space set aside past its end: by
// this run, if the image shrank before it was read, or by a run that was
// stopped midway. Never a cut to 0 bytes: the trailer is there.
std::expected<std::uint32_t, Failure> writeTrailerAndCut(const Run& run, const ImagePass& body) {
  const std::uint32_t trailer =
      finishSealcode({run.request.methodWord, run.layout.method, body.value});
  auto trailerBytes = layout::checksumBytes(trailer, run.layout.order);
  if (auto written = writeFully(run.output, run.provisionalName, trailerBytes); !written) {
    return std::unexpected(written.error());
  }
  if (auto cut = run.output.setLength(layout::fileLength(body.length, run.layout.blockSize));
      !cut) {
    return std::unexpected(fileFailure("write", run.provisionalName, cut.error()));
  }
  return trailer;
}

// The rename would replace the image itself, when the final name leads to it
// (app.bin a link to an earlier app.bin.sum32[…]): the run leaves nothing
// behind. Otherwise the finishing stage.
std::expected<Finish, Failure> finish(const Run& run, std::uint32_t trailer,
                                      std::uint64_t imageLength) {
  const std::string tag = layout::checksumTag(trailer, run.layout.order);
  const std::string finalName = layout::finalName(run.provisionalName, tag);
  platform::Result<platform::FileInfo> there = run.disk.nameInfo(finalName);
  if (there && leadsTo(*there, run.image.identity)) {
    (void)run.disk.removeName(run.provisionalName);
    return std::unexpected(
        fileFailure("rename", run.provisionalName + " " + finalName, otherError(kIsTheInput)));
  }
  return finishUpgradeFile(
      run.disk,
      {run.request.name, run.request.methodWord, tag, imageLength, run.provisionalName, finalName},
      run.output);
}

// Everything after the output is claimed.
std::expected<Finish, Failure> writeUpgradeFile(const Run& run) {
  auto body = writeBodyOf(run);
  if (!body) return std::unexpected(body.error());
  auto secondInput = readAgain(run, *body);
  if (!secondInput) return std::unexpected(secondInput.error());
  auto trailer = writeTrailerAndCut(run, *body);
  if (!trailer) return std::unexpected(trailer.error());
  return finish(run, *trailer, body->length);
}

}  // namespace

Finish finishUpgradeFile(Disk& disk, const FinishInput& input, DiskFile& output) {
  CallScope scope("finishUpgradeFile");
  const std::string& provisional = input.provisionalName;
  const std::string& finalName = input.finalName;
  platform::writeStdout(input.name + " " + std::to_string(input.imageLength) + " " +
                        input.methodWord + " " + input.tag + "\n");

  auto renameFailed = [](const std::string& from, const std::string& to,
                         const platform::Error& error) {
    platform::writeStdout("重命名文件出错： " +
                          platform::operationText("rename", from + " " + to, error) + "\n");
  };
  // A file that fails to close goes back to its provisional name.
  const platform::Handover handover = platform::nameThenClose(disk, output, provisional, finalName,
                                                              platform::AfterFailedClose::nameBack);
  if (!handover.renamed) renameFailed(provisional, finalName, handover.renamed.error());
  if (!handover.closed) {
    platform::writeStdout(platform::operationText("close", provisional, handover.closed.error()) +
                          "\n");
    if (!handover.undone) renameFailed(finalName, provisional, handover.undone.error());
    return Finish::notRenamed;
  }
  return handover.renamed ? Finish::renamed : Finish::notRenamed;
}

// The run in the order it goes: the names, the input, the claim on the
// provisional file, then the file itself. Everything that can fail before the
// first byte changes comes first.
std::expected<Finish, Failure> ReadBinFile(Disk& disk, const BuildRequest& request) {
  CallScope scope("ReadBinFile");
  const std::string provisionalName = layout::provisionalName(request.name, request.methodWord);
  if (auto names = checkNames(disk, request, provisionalName); !names) {
    return std::unexpected(names.error());
  }
  // Declared in opening order, so every way out closes them newest first.
  auto input = openInput(disk, request.name);
  if (!input) return std::unexpected(input.error());
  auto buffers = allocateStreamBuffers();
  if (!buffers) return std::unexpected(buffers.error());
  auto output = openProvisional(disk, provisionalName, input->info.identity);
  if (!output) return std::unexpected(output.error());

  std::expected<Finish, Failure> finished = writeUpgradeFile(
      {disk, request, provisionalName, *input->file, input->info, **output, *buffers});
  if (!finished) {
    // A failed run gives back the space set aside past what it wrote; the
    // file stays, as a run stopped midway leaves it.
    (void)(*output)->cutAtPosition();
  }
  return finished;
}

}  // namespace builder
