/*
 * Puts the platform layer behind the Disk and DiskFile interfaces, with no logic of its own. An
 * open goes through wrap, which turns the platform handle into a RealFile on the heap; reads,
 * writes and the close then go to that handle, and results and errors come back as the platform
 * gave them.
 */
#include "builder/disk.h"

namespace builder {
namespace {

class RealFile final : public DiskFile {
 public:
  explicit RealFile(platform::File file) : file_(std::move(file)) {}
  platform::Result<std::size_t> readSome(std::span<std::uint8_t> buffer) override {
    return platform::readSome(file_, buffer);
  }
  platform::Result<std::size_t> writeSome(std::span<const std::uint8_t> data) override {
    return platform::writeSome(file_, data);
  }
  platform::Result<platform::FileInfo> info() override { return platform::fileInfo(file_); }
  platform::Status truncate() override { return platform::truncateFile(file_); }
  platform::Status close() override { return platform::closeFile(file_); }

 private:
  platform::File file_;
};

// On success the handle moves into the new RealFile, which owns it from then on. An open error
// passes through unchanged and no object is made.
platform::Result<DiskFilePtr> wrap(platform::Result<platform::File> opened) {
  if (!opened) return std::unexpected(opened.error());
  return std::make_unique<RealFile>(std::move(*opened));
}

class RealDisk final : public Disk {
 public:
  platform::Result<DiskFilePtr> openForReading(const std::string& name) override {
    return wrap(platform::openForReading(name));
  }
  platform::Result<DiskFilePtr> openForWriting(const std::string& name) override {
    return wrap(platform::openForWriting(name));
  }
  platform::Result<platform::FileInfo> nameInfo(const std::string& name) override {
    return platform::nameInfo(name);
  }
  platform::Status removeName(const std::string& name) override {
    return platform::removeName(name);
  }
  platform::Status renameReplacing(const std::string& from, const std::string& to) override {
    return platform::renameReplacing(from, to);
  }
  platform::Status checkOutputName(const std::string& name) override {
    return platform::checkOutputName(name);
  }
};

}  // namespace

// Built on the first call and shared by later ones; RealDisk has no fields, so its callers share
// no state through it.
Disk& realDisk() {
  static RealDisk disk;
  return disk;
}

}  // namespace builder
