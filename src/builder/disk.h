// What the build run asks of the file system. realDisk() goes to the platform
// layer; the unit tests back it with memory, so every failure can be staged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "platform/platform.h"

namespace builder {

struct DiskFile {
  virtual ~DiskFile() = default;
  // 0 means end of input.
  virtual platform::Result<std::size_t> readSome(std::span<std::uint8_t> buffer) = 0;
  // One write request; may take less than all of it.
  virtual platform::Result<std::size_t> writeSome(std::span<const std::uint8_t> data) = 0;
  virtual platform::Result<platform::FileInfo> info() = 0;
  virtual platform::Status truncate() = 0;
  virtual platform::Status close() = 0;
};

using DiskFilePtr = std::unique_ptr<DiskFile>;

struct Disk {
  virtual ~Disk() = default;
  virtual platform::Result<DiskFilePtr> openForReading(const std::string& name) = 0;
  // Created when missing; no link followed, nothing truncated, and claimed
  // against other runs for as long as it is open.
  virtual platform::Result<DiskFilePtr> openForWriting(const std::string& name) = 0;
  virtual platform::Result<platform::FileInfo> nameInfo(const std::string& name) = 0;
  virtual platform::Status removeName(const std::string& name) = 0;
  virtual platform::Status renameReplacing(const std::string& from, const std::string& to) = 0;
  virtual platform::Status checkOutputName(const std::string& name) = 0;
};

Disk& realDisk();

}  // namespace builder
