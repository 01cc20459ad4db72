// SPDX-License-Identifier: Apache-2.0
#include "platform/disk.h"

namespace platform {
namespace {

class RealFile final : public DiskFile {
 public:
  // The name, for files opened for reading: what reopenForThread opens.
  // An unshared file is read by one thread alone.
  explicit RealFile(File file, std::string name = {}, bool unshared = false)
      : file_(std::move(file)), name_(std::move(name)), unshared_(unshared) {}
  Result<std::size_t> readSome(std::span<std::uint8_t> buffer) override {
    // The qualifier is needed: inside the class the plain name finds the member, which hides the
    // free function.
    return platform::readSome(file_, buffer);
  }
  Result<std::size_t> readAt(std::uint64_t offset, std::span<std::uint8_t> buffer) override {
    // Only handles made by reopenForThread take this path. It may move the file's position, so two
    // threads must not read through one such handle.
    if (unshared_) return platform::readAtUnshared(file_, offset, buffer);
    return platform::readAt(file_, offset, buffer);
  }
  Result<DiskFilePtr> reopenForThread() override {
    // The name is empty for files wrapped without one: those opened for writing, new or unnamed
    // files, and standard output.
    if (name_.empty()) return std::unexpected(errorOf(ErrorKind::notOpenedByName));
    Result<File> again = reopenForReading(file_, name_);
    if (!again) return std::unexpected(again.error());
    // The new file keeps the name, so it can be reopened in its turn.
    return std::make_unique<RealFile>(std::move(*again), name_, true);
  }
  Result<std::size_t> writeSome(std::span<const std::uint8_t> data) override {
    return platform::writeSome(file_, data);
  }
  Result<FileInfo> info() override { return fileInfo(file_); }
  Status setLength(std::uint64_t length) override { return setFileLength(file_, length); }
  Status cutAtPosition() override { return cutFileAtPosition(file_); }
  Status reserve(std::uint64_t length) override { return reserveFileSpace(file_, length); }
  Status link(const std::string& name) override { return linkFile(file_, name); }
  void setOnInterrupt(const std::string& name, OnInterrupt what) override {
    platform::setOnInterrupt(file_, name, what);
  }
  // Call this to learn whether the close worked: the destructor of File closes a file that is
  // still open, but drops the status.
  Status close() override { return closeFile(file_); }

 private:
  File file_;
  std::string name_;
  bool unshared_;
};

// A caller that leaves out the name gets a file that reopenForThread refuses.
Result<DiskFilePtr> wrap(Result<File> opened, const std::string& name = {}) {
  if (!opened) return std::unexpected(opened.error());
  return std::make_unique<RealFile>(std::move(*opened), name);
}

class RealDisk final : public Disk {
 public:
  Result<DiskFilePtr> openForReading(const std::string& name) override {
    return wrap(platform::openForReading(name), name);
  }
  Result<DiskFilePtr> openRegularForReading(const std::string& name) override {
    return wrap(platform::openRegularForReading(name), name);
  }
  Result<DiskFilePtr> openForWriting(const std::string& name) override {
    return wrap(platform::openForWriting(name));
  }
  Result<DiskFilePtr> createNewFile(const std::string& name) override {
    return wrap(platform::createNewFile(name));
  }
  Result<DiskFilePtr> createUnnamedFile(const std::string& folder) override {
    return wrap(platform::createUnnamedFile(folder));
  }
  Result<std::vector<std::string>> listFolder(const std::string& folder) override {
    return platform::listFolder(folder);
  }
  Result<bool> removeAbandoned(const std::string& name) override {
    return platform::removeAbandoned(name);
  }
  bool processRunning(std::uint32_t id) override { return platform::processRunning(id); }
  Result<DiskFilePtr> openStandardOutput() override { return wrap(duplicateStandardOutput()); }
  Result<FileInfo> nameInfo(const std::string& name) override { return platform::nameInfo(name); }
  Status removeName(const std::string& name) override { return platform::removeName(name); }
  Status renameReplacing(const std::string& from, const std::string& to) override {
    return platform::renameReplacing(from, to);
  }
  Status checkOutputName(const std::string& name) override {
    return platform::checkOutputName(name);
  }
};

}  // namespace

// The one instance is made on the first call, which the language keeps safe between threads, and
// each call returns the same object.
Disk& realDisk() {
  static RealDisk disk;
  return disk;
}

}  // namespace platform
