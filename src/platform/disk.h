// SPDX-License-Identifier: Apache-2.0
// What both programs ask of the file system. realDisk() goes to the platform
// layer; the unit tests back it with memory (tests/support/memory_disk.h), so
// every failure can be staged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace platform {

struct DiskFile {
  virtual ~DiskFile() = default;
  // 0 means end of input.
  virtual Result<std::size_t> readSome(std::span<std::uint8_t> buffer) = 0;
  // From the offset; threads may share a file this way. 0 at the end. It may
  // move the file's position (it does on Windows), so a file read this way is
  // not read with readSome.
  virtual Result<std::size_t> readAt(std::uint64_t offset, std::span<std::uint8_t> buffer) = 0;
  // Another handle on this file, for one thread alone to read with readAt:
  // on Windows the reads of threads that share a handle wait for each other.
  // Only for a file opened for reading by a name; never a handle on another
  // file (see platform::reopenForReading): an error where the name leads
  // elsewhere now and the system reopens by the name.
  virtual Result<std::unique_ptr<DiskFile>> reopenForThread() = 0;
  // One write request; may take less than all of it.
  virtual Result<std::size_t> writeSome(std::span<const std::uint8_t> data) = 0;
  virtual Result<FileInfo> info() = 0;
  // Cuts (or extends) the file to the length.
  virtual Status setLength(std::uint64_t length) = 0;
  // Cuts the file where the next write would go.
  virtual Status cutAtPosition() = 0;
  // Space for the file to grow to the length; length and bytes unchanged.
  virtual Status reserve(std::uint64_t length) = 0;
  // The first name of a file made by createUnnamedFile.
  virtual Status link(const std::string& name) = 0;
  // What a stop signal does to the file (see platform::setOnInterrupt); the
  // name is the file's own, for removing it.
  virtual void setOnInterrupt(const std::string& name, OnInterrupt what) = 0;
  virtual Status close() = 0;
};

using DiskFilePtr = std::unique_ptr<DiskFile>;

struct Disk {
  virtual ~Disk() = default;
  // Any kind of file; a pipe or a device is read once, as it comes.
  virtual Result<DiskFilePtr> openForReading(const std::string& name) = 0;
  // A regular file only: anything else is refused at once, isDirectory or
  // notRegularFile, without waiting for a FIFO's writer.
  virtual Result<DiskFilePtr> openRegularForReading(const std::string& name) = 0;
  // Created when missing; no link followed, nothing truncated, and claimed
  // against other runs for as long as it is open.
  virtual Result<DiskFilePtr> openForWriting(const std::string& name) = 0;
  // Only when nothing of that name exists yet, not even a link.
  virtual Result<DiskFilePtr> createNewFile(const std::string& name) = 0;
  // A file with no name until it is linked, or an error where the system
  // cannot make one; claimed like the others.
  virtual Result<DiskFilePtr> createUnnamedFile(const std::string& folder) = 0;
  virtual Result<std::vector<std::string>> listFolder(const std::string& folder) = 0;
  // Only a file that no living run holds; true when it went.
  virtual Result<bool> removeAbandoned(const std::string& name) = 0;
  // Whether the process of this number runs now.
  virtual bool processRunning(std::uint32_t id) = 0;
  // Standard output, to write bytes to; closing it leaves the stream open.
  virtual Result<DiskFilePtr> openStandardOutput() = 0;
  virtual Result<FileInfo> nameInfo(const std::string& name) = 0;
  virtual Status removeName(const std::string& name) = 0;
  virtual Status renameReplacing(const std::string& from, const std::string& to) = 0;
  virtual Status checkOutputName(const std::string& name) = 0;
};

Disk& realDisk();

}  // namespace platform
