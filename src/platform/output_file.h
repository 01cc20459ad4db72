// SPDX-License-Identifier: Apache-2.0
// A file that a run has claimed for its output: written in full, then given
// its final name while the run still holds it, so that no other run can slip
// its bytes in between, and closed. The writer and the extraction both hand
// their files over this way.
#pragma once

#include <span>
#include <string>

#include "platform/disk.h"
#include "platform/failure.h"

namespace platform {

// Every byte of data, continuing after partial writes: "write NAME: …".
Attempt<void> writeAll(DiskFile& file, const std::string& name, std::span<const std::uint8_t> data);

// What a close that fails after the rename does with the final name, since
// the bytes may not have reached the disk.
enum class AfterFailedClose {
  nameBack,  // the file goes back to the name it had
  remove,    // the final name goes
};

struct Handover {
  Status renamed;
  Status closed;  // after a rename that failed too: the file is closed either way
  Status undone;  // after a failed close, what was done with the final name
};

// Renames the held file from one name to the other, replacing what is
// there, then closes it. A stop signal after the rename leaves it as it is.
Handover nameThenClose(Disk& disk, DiskFile& file, const std::string& from, const std::string& to,
                       AfterFailedClose afterFailedClose);

}  // namespace platform
