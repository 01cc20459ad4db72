// SPDX-License-Identifier: Apache-2.0
// A file system in memory for the unit tests of both programs, with faults
// that can be staged at any byte: short reads and writes, failing reads,
// writes and closes, links, FIFOs, files held by another run, and files that
// change while they are read.
#pragma once

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/disk.h"

namespace platform::testing {

// The failures of the memory disk, of the kinds the real disk gives; those of
// no kind in the words that a test stages.
inline std::unexpected<Error> failure(ErrorKind kind) {
  return std::unexpected(errorOf(kind));
}
inline std::unexpected<Error> said(std::string text) {
  return std::unexpected(otherError(std::move(text)));
}

struct MemoryNode {
  FileKind kind = FileKind::regular;
  std::vector<std::uint8_t> data;
  std::string linkTarget;  // for a symlink
  std::uint64_t index = 0;
  bool claimed = false;  // open for writing by some run
  bool readOnly = false;
};

struct Faults {
  std::vector<std::size_t> readSizes;        // the most each read returns, in turn
  std::size_t writeLimit = SIZE_MAX;         // the most each write takes
  std::optional<std::uint64_t> failReadAt;   // reads stop with an error at this byte
  std::optional<std::uint64_t> failWriteAt;  // writes stop with an error at this byte
  bool failClose = false;                    // of files opened for writing
  std::optional<std::string> failRename;
  std::optional<std::string> failCreate;
  std::optional<std::string> failSetLength;
  std::optional<std::string> failReserve;
  bool noUnnamedFiles = false;  // as on a file system without them
};

class MemoryDisk final : public Disk {
 public:
  Faults faults;
  // Called before each open for reading, with the number of earlier ones.
  std::function<void(MemoryDisk&, int)> beforeOpenForReading;
  // Every length that a file was cut or extended to, in order.
  std::vector<std::uint64_t> lengthsSet;
  // Every length that space was set aside for, in order.
  std::vector<std::uint64_t> lengthsReserved;
  // Called before each read, with the number of bytes read so far by all files.
  std::function<void(MemoryDisk&, std::uint64_t)> beforeRead;
  // Called before each write, with the number of bytes written so far by all files.
  std::function<void(MemoryDisk&, std::uint64_t)> beforeWrite;

  // What a stop signal would do now to the file set for it; what it did.
  void interrupt() {
    if (onInterrupt_) onInterrupt_();
  }

  std::shared_ptr<MemoryNode> add(const std::string& name, std::vector<std::uint8_t> data,
                                  FileKind kind = FileKind::regular) {
    auto node = std::make_shared<MemoryNode>();
    node->kind = kind;
    node->data = std::move(data);
    node->index = ++lastIndex_;
    names[name] = node;
    return node;
  }
  void symlink(const std::string& name, const std::string& target) {
    add(name, {}, FileKind::symlink)->linkTarget = target;
  }
  void hardLink(const std::string& name, const std::string& existing) {
    names[name] = names.at(existing);
  }
  std::optional<std::vector<std::uint8_t>> content(const std::string& name) const {
    auto found = names.find(name);
    if (found == names.end()) return std::nullopt;
    return found->second->data;
  }

  std::map<std::string, std::shared_ptr<MemoryNode>> names;
  std::set<std::uint32_t> running;  // the process numbers of living runs

  Result<DiskFilePtr> openForReading(const std::string& name) override {
    if (beforeOpenForReading) beforeOpenForReading(*this, readOpens_);
    ++readOpens_;
    std::shared_ptr<MemoryNode> node = resolve(name);
    if (!node) return failure(ErrorKind::notFound);
    return std::make_unique<File>(*this, node, false, name);
  }
  // How many handles reopenForThread gave.
  int reopens() const { return reopens_; }
  Result<DiskFilePtr> openRegularForReading(const std::string& name) override {
    std::shared_ptr<MemoryNode> node = resolve(name);
    if (node && node->kind == FileKind::directory) return failure(ErrorKind::isDirectory);
    if (node && node->kind != FileKind::regular) return failure(ErrorKind::notRegularFile);
    return openForReading(name);
  }
  Result<DiskFilePtr> createNewFile(const std::string& name) override {
    if (faults.failCreate) return said(*faults.failCreate);
    if (names.contains(name)) return said("file exists");
    add(name, {});
    return openForWriting(name);
  }
  Result<DiskFilePtr> createUnnamedFile(const std::string&) override {
    if (faults.noUnnamedFiles) return failure(ErrorKind::notSupported);
    if (faults.failCreate) return said(*faults.failCreate);
    auto node = std::make_shared<MemoryNode>();
    node->index = ++lastIndex_;
    node->claimed = true;
    unnamed.push_back(node);
    return std::make_unique<File>(*this, node, true);
  }
  // Every file made by createUnnamedFile, named or not.
  std::vector<std::shared_ptr<MemoryNode>> unnamed;
  Result<std::vector<std::string>> listFolder(const std::string& folder) override {
    std::vector<std::string> found;
    for (const auto& [name, node] : names) {
      if (name.starts_with(folder) && name.find('/', folder.size()) == std::string::npos) {
        found.push_back(name.substr(folder.size()));
      }
    }
    return found;
  }
  bool processRunning(std::uint32_t id) override { return running.contains(id); }
  Result<bool> removeAbandoned(const std::string& name) override {
    auto found = names.find(name);
    if (found == names.end()) return false;
    const FileInfo info = infoOf(*found->second);
    if (info.kind != FileKind::regular || info.links != 1 || found->second->claimed) return false;
    names.erase(found);
    return true;
  }
  Result<DiskFilePtr> openForWriting(const std::string& name) override {
    auto found = names.find(name);
    if (found == names.end()) {
      add(name, {});
      found = names.find(name);
    }
    std::shared_ptr<MemoryNode> node = found->second;
    if (node->kind == FileKind::symlink) return failure(ErrorKind::isSymbolicLink);
    if (node->kind == FileKind::directory) return failure(ErrorKind::isDirectory);
    if (node->readOnly) return said("permission denied");
    if (node->claimed) return failure(ErrorKind::heldByAnotherRun);
    node->claimed = true;
    return std::make_unique<File>(*this, node, true);
  }
  // Standard output is the node kStandardOutput, made on first use.
  static constexpr const char* kStandardOutput = "<standard output>";
  Result<DiskFilePtr> openStandardOutput() override {
    if (!names.contains(kStandardOutput)) add(kStandardOutput, {}, FileKind::other);
    return std::make_unique<File>(*this, names.at(kStandardOutput), false);
  }
  Result<FileInfo> nameInfo(const std::string& name) override {
    auto found = names.find(name);
    if (found == names.end()) return FileInfo{};
    FileInfo info = infoOf(*found->second);
    if (info.kind == FileKind::symlink) {
      if (std::shared_ptr<MemoryNode> target = resolve(name)) {
        info.hasTarget = true;
        info.target = infoOf(*target).identity;
        info.targetKind = target->kind;
      }
    }
    return info;
  }
  Status removeName(const std::string& name) override {
    names.erase(name);
    return {};
  }
  Status renameReplacing(const std::string& from, const std::string& to) override {
    if (faults.failRename) return said(*faults.failRename);
    auto found = names.find(from);
    if (found == names.end()) return failure(ErrorKind::notFound);
    auto existing = names.find(to);
    if (existing != names.end() && existing->second->kind == FileKind::directory) {
      return failure(ErrorKind::isDirectory);
    }
    names[to] = found->second;
    names.erase(from);
    return {};
  }
  Status checkOutputName(const std::string&) override { return {}; }

 private:
  class File final : public DiskFile {
   public:
    File(MemoryDisk& disk, std::shared_ptr<MemoryNode> node, bool writing, std::string name = {})
        : disk_(disk), node_(std::move(node)), writing_(writing), name_(std::move(name)) {}
    ~File() override {
      if (open_) (void)close();
    }
    Result<std::size_t> readSome(std::span<std::uint8_t> buffer) override {
      auto got = readAt(position_, buffer);
      if (got) position_ += *got;
      return got;
    }
    Result<std::size_t> readAt(std::uint64_t offset, std::span<std::uint8_t> buffer) override {
      if (disk_.beforeRead) disk_.beforeRead(disk_, disk_.bytesRead_);
      if (node_->kind == FileKind::directory) return failure(ErrorKind::isDirectory);
      if (offset >= node_->data.size()) return std::size_t{0};
      const auto position = static_cast<std::size_t>(offset);
      std::size_t n = std::min(buffer.size(), node_->data.size() - position);
      const auto& sizes = disk_.faults.readSizes;
      if (!sizes.empty()) n = std::min(n, sizes[reads_++ % sizes.size()]);
      if (auto at = disk_.faults.failReadAt) {
        if (position >= *at && n > 0) return said("read fault");
        n = std::min(n, static_cast<std::size_t>(*at) - position);
      }
      std::copy_n(node_->data.begin() + static_cast<std::ptrdiff_t>(position), n, buffer.begin());
      disk_.bytesRead_ += n;
      return n;
    }
    Result<DiskFilePtr> reopenForThread() override {
      if (name_.empty()) return failure(ErrorKind::notOpenedByName);
      if (disk_.resolve(name_) != node_ || node_->kind != FileKind::regular) {
        return failure(ErrorKind::leadsElsewhere);
      }
      ++disk_.reopens_;
      return std::make_unique<File>(disk_, node_, false, name_);
    }
    Result<std::size_t> writeSome(std::span<const std::uint8_t> data) override {
      if (disk_.beforeWrite) disk_.beforeWrite(disk_, disk_.bytesWritten_);
      std::size_t n = std::min(data.size(), disk_.faults.writeLimit);
      if (auto at = disk_.faults.failWriteAt) {
        if (position_ >= *at) return said("write fault");
        n = std::min(n, static_cast<std::size_t>(*at) - position_);
      }
      // Over what is there, as a real file is written.
      if (node_->data.size() < position_ + n) node_->data.resize(position_ + n);
      std::copy_n(data.begin(), n, node_->data.begin() + static_cast<std::ptrdiff_t>(position_));
      position_ += n;
      disk_.bytesWritten_ += n;
      return n;
    }
    Result<FileInfo> info() override { return disk_.infoOf(*node_); }
    Status setLength(std::uint64_t length) override {
      disk_.lengthsSet.push_back(length);
      if (disk_.faults.failSetLength) return said(*disk_.faults.failSetLength);
      node_->data.resize(static_cast<std::size_t>(length));
      return {};
    }
    Status cutAtPosition() override {
      disk_.lengthsSet.push_back(position_);
      if (disk_.faults.failSetLength) return said(*disk_.faults.failSetLength);
      node_->data.resize(position_);
      return {};
    }
    Status reserve(std::uint64_t length) override {
      disk_.lengthsReserved.push_back(length);
      if (disk_.faults.failReserve) return said(*disk_.faults.failReserve);
      return {};
    }
    Status link(const std::string& name) override {
      if (disk_.names.contains(name)) return said("file exists");
      disk_.names[name] = node_;
      return {};
    }
    void setOnInterrupt(const std::string& name, OnInterrupt what) override {
      disk_.onInterrupt_ = nullptr;
      disk_.interruptOwner_ = this;
      if (what == OnInterrupt::cutToPosition) {
        disk_.onInterrupt_ = [this] { node_->data.resize(position_); };
      } else if (what == OnInterrupt::remove) {
        disk_.onInterrupt_ = [this, name] { disk_.names.erase(name); };
      }
    }
    Status close() override {
      if (!open_) return failure(ErrorKind::alreadyClosed);
      open_ = false;
      if (disk_.interruptOwner_ == this) disk_.onInterrupt_ = nullptr;
      if (writing_) node_->claimed = false;
      if (writing_ && disk_.faults.failClose) return said("close fault");
      return {};
    }

   private:
    MemoryDisk& disk_;
    std::shared_ptr<MemoryNode> node_;
    bool writing_;
    std::string name_;  // opened for reading by it
    bool open_ = true;
    std::size_t position_ = 0;
    std::atomic<std::size_t> reads_ = 0;
  };

  FileInfo infoOf(const MemoryNode& node) const {
    FileInfo info;
    info.kind = node.kind;
    info.identity = {1, node.index};
    info.size = node.data.size();
    info.links = 0;
    for (const auto& [name, other] : names) info.links += other.get() == &node ? 1u : 0u;
    return info;
  }
  std::shared_ptr<MemoryNode> resolve(const std::string& name) const {
    auto found = names.find(name);
    for (int hops = 0; found != names.end() && hops < 8; ++hops) {
      if (found->second->kind != FileKind::symlink) return found->second;
      found = names.find(found->second->linkTarget);
    }
    return nullptr;
  }

  friend class File;
  std::uint64_t lastIndex_ = 0;
  int readOpens_ = 0;
  std::atomic<int> reopens_ = 0;
  std::atomic<std::uint64_t> bytesRead_ = 0;
  std::uint64_t bytesWritten_ = 0;
  std::function<void()> onInterrupt_;
  const DiskFile* interruptOwner_ = nullptr;
};

}  // namespace platform::testing
