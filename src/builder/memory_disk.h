// A file system in memory for the unit tests of the build run, with faults
// that can be staged at any byte: short reads and writes, failing reads,
// writes and closes, links, files held by another run, and images that change
// between the two passes.
#pragma once

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "builder/disk.h"

namespace builder::testing {

// What a file is, apart from its name. Hard links are several names for one node, and a node whose
// name was removed or replaced lives on while an open File holds it.
struct MemoryNode {
  platform::FileKind kind = platform::FileKind::regular;
  std::vector<std::uint8_t> data;
  std::string linkTarget;  // for a symlink
  std::uint64_t index = 0;
  bool claimed = false;  // open for writing by some run
  bool readOnly = false;
};

// Looked up at each call and not when a file is opened, so a test can change them while files are
// open. The defaults stage no fault.
struct Faults {
  std::vector<std::size_t> readSizes;        // the most each read returns, in turn
  std::size_t writeLimit = SIZE_MAX;         // the most each write takes
  std::optional<std::uint64_t> failReadAt;   // reads stop with an error at this byte
  std::optional<std::uint64_t> failWriteAt;  // writes stop with an error at this byte
  bool failClose = false;                    // of files opened for writing
  std::optional<std::string> failRename;
};

class MemoryDisk final : public Disk {
 public:
  Faults faults;
  // Called before each open for reading, with the number of earlier ones.
  std::function<void(MemoryDisk&, int)> beforeOpenForReading;

  // A name already in use gets a new node with a new index, so the file counts as another one,
  // while an open File goes on with the old data.
  std::shared_ptr<MemoryNode> add(const std::string& name, std::vector<std::uint8_t> data,
                                  platform::FileKind kind = platform::FileKind::regular) {
    auto node = std::make_shared<MemoryNode>();
    node->kind = kind;
    node->data = std::move(data);
    node->index = ++lastIndex_;
    names[name] = node;
    return node;
  }
  void symlink(const std::string& name, const std::string& target) {
    add(name, {}, platform::FileKind::symlink)->linkTarget = target;
  }
  // Both names share the node, so infoOf counts a link for each. An unknown existing name makes
  // at() throw std::out_of_range.
  void hardLink(const std::string& name, const std::string& existing) {
    names[name] = names.at(existing);
  }
  // A copy of the data, so later writes do not change it. Links are not followed.
  std::optional<std::vector<std::uint8_t>> content(const std::string& name) const {
    auto found = names.find(name);
    if (found == names.end()) return std::nullopt;
    return found->second->data;
  }

  std::map<std::string, std::shared_ptr<MemoryNode>> names;

  platform::Result<DiskFilePtr> openForReading(const std::string& name) override {
    // Runs before the lookup, so the hook can swap the very file that this open is about to find.
    // It gets 0 at the first open and 1 at the second; failed opens count too.
    if (beforeOpenForReading) beforeOpenForReading(*this, readOpens_);
    ++readOpens_;
    std::shared_ptr<MemoryNode> node = resolve(name);
    if (!node) return std::unexpected("no such file");
    // A directory opens without an error here and fails only when it is read, so the caller has to
    // look at info() first.
    return std::make_unique<File>(*this, node, false);
  }
  // Looks at the name itself without resolve, so a link is refused and not followed. Existing data
  // stays as it is.
  platform::Result<DiskFilePtr> openForWriting(const std::string& name) override {
    auto found = names.find(name);
    if (found == names.end()) {
      add(name, {});
      found = names.find(name);
    }
    std::shared_ptr<MemoryNode> node = found->second;
    if (node->kind == platform::FileKind::symlink) return std::unexpected("is a symbolic link");
    if (node->kind == platform::FileKind::directory) return std::unexpected("is a directory");
    if (node->readOnly) return std::unexpected("permission denied");
    if (node->claimed) return std::unexpected("another run is writing this file");
    // The claim belongs to the node, so it also holds for the file's other hard links and goes
    // along with a rename. Closing the File gives it up.
    node->claimed = true;
    return std::make_unique<File>(*this, node, true);
  }
  platform::Result<platform::FileInfo> nameInfo(const std::string& name) override {
    auto found = names.find(name);
    // A missing name is an answer, a default FileInfo, and not an error.
    if (found == names.end()) return platform::FileInfo{};
    platform::FileInfo info = infoOf(*found->second);
    if (info.kind == platform::FileKind::symlink) {
      // A link that leads nowhere leaves hasTarget as FileInfo starts it.
      if (std::shared_ptr<MemoryNode> target = resolve(name)) {
        info.hasTarget = true;
        info.target = infoOf(*target).identity;
      }
    }
    return info;
  }
  // Only the name goes: an open File keeps its node, and a missing name counts as success.
  platform::Status removeName(const std::string& name) override {
    names.erase(name);
    return {};
  }
  // The refusals come before the first change, so a failed rename leaves both names as they were.
  platform::Status renameReplacing(const std::string& from, const std::string& to) override {
    if (faults.failRename) return std::unexpected(*faults.failRename);
    auto found = names.find(from);
    if (found == names.end()) return std::unexpected("no such file");
    auto existing = names.find(to);
    if (existing != names.end() && existing->second->kind == platform::FileKind::directory) {
      return std::unexpected("is a directory");
    }
    // The node moves with its index and claim, so a file renamed while open for writing stays
    // claimed under its new name.
    names[to] = found->second;
    names.erase(from);
    return {};
  }
  platform::Status checkOutputName(const std::string&) override { return {}; }

 private:
  class File final : public DiskFile {
   public:
    File(MemoryDisk& disk, std::shared_ptr<MemoryNode> node, bool writing)
        : disk_(disk), node_(std::move(node)), writing_(writing) {}
    ~File() override {
      // Gives back the claim of a file that was never closed; a destructor cannot report the
      // result, so it is dropped.
      if (open_) (void)close();
    }
    platform::Result<std::size_t> readSome(std::span<std::uint8_t> buffer) override {
      if (node_->kind == platform::FileKind::directory) return std::unexpected("is a directory");
      std::size_t n = std::min(buffer.size(), node_->data.size() - position_);
      const auto& sizes = disk_.faults.readSizes;
      // The sizes are used in a cycle, counted for each File: with {3, 1} the reads return at most
      // 3, 1, 3, 1 bytes. A size of 0 looks like the end of the input.
      if (!sizes.empty()) n = std::min(n, sizes[reads_++ % sizes.size()]);
      if (auto at = disk_.faults.failReadAt) {
        // With a fault at byte 5 and 8 bytes of data, one large read returns 5 bytes and the next
        // one fails. At the end of the data n is 0, so a fault set there or later never shows.
        if (position_ >= *at && n > 0) return std::unexpected("read fault");
        n = std::min(n, static_cast<std::size_t>(*at) - position_);
      }
      std::copy_n(node_->data.begin() + static_cast<std::ptrdiff_t>(position_), n, buffer.begin());
      position_ += n;
      return n;
    }
    platform::Result<std::size_t> writeSome(std::span<const std::uint8_t> data) override {
      // A limit of 0 makes a write succeed with 0 bytes, which writeFully turns into a failure.
      std::size_t n = std::min(data.size(), disk_.faults.writeLimit);
      if (auto at = disk_.faults.failWriteAt) {
        if (position_ >= *at) return std::unexpected("write fault");
        n = std::min(n, static_cast<std::size_t>(*at) - position_);
      }
      // Drops what lay past the write position, so the file always ends where the last write
      // ended.
      node_->data.resize(position_);
      node_->data.insert(node_->data.end(), data.begin(),
                         data.begin() + static_cast<std::ptrdiff_t>(n));
      position_ += n;
      return n;
    }
    platform::Result<platform::FileInfo> info() override { return disk_.infoOf(*node_); }
    platform::Status truncate() override {
      node_->data.clear();
      position_ = 0;
      return {};
    }
    platform::Status close() override {
      if (!open_) return std::unexpected("file already closed");
      // Marked closed and unclaimed before the staged fault is reported: a failed close still
      // frees the file for another run, and the destructor does not close it again.
      open_ = false;
      if (writing_) node_->claimed = false;
      if (writing_ && disk_.faults.failClose) return std::unexpected("close fault");
      return {};
    }

   private:
    // The disk must outlive its open files, as reads, writes and closes look up its faults.
    MemoryDisk& disk_;
    std::shared_ptr<MemoryNode> node_;
    bool writing_;
    bool open_ = true;
    std::size_t position_ = 0;
    std::size_t reads_ = 0;
  };

  platform::FileInfo infoOf(const MemoryNode& node) const {
    platform::FileInfo info;
    info.kind = node.kind;
    // The first number is the same for all nodes, so the index alone tells them apart.
    info.identity = {1, node.index};
    info.links = 0;
    // Counted afresh over all names; an open file whose last name was removed has 0 links.
    for (const auto& [name, other] : names) info.links += other.get() == &node ? 1u : 0u;
    return info;
  }
  std::shared_ptr<MemoryNode> resolve(const std::string& name) const {
    auto found = names.find(name);
    // The limit ends a ring of links. Seven links in a row still reach their file; with eight the
    // result is null, as for a missing target.
    for (int hops = 0; found != names.end() && hops < 8; ++hops) {
      if (found->second->kind != platform::FileKind::symlink) return found->second;
      found = names.find(found->second->linkTarget);
    }
    return nullptr;
  }

  friend class File;
  std::uint64_t lastIndex_ = 0;
  int readOpens_ = 0;
};

}  // namespace builder::testing
