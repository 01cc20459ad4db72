// SPDX-License-Identifier: Apache-2.0
// The build run: writes the upgrade file, then tags, reports and renames it.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "builder/fatal.h"
#include "layout/layout.h"
#include "platform/disk.h"

namespace builder {

enum class Finish { renamed, notRenamed };

// The image's name and the layout, as the command line gives them; the
// method word as typed, for the names and the message of an unknown one.
struct BuildRequest {
  const std::string& name;
  const std::string& methodWord;
  layout::Layout layout;
};

// What the finishing stage needs from the run.
struct FinishInput {
  const std::string& name;
  const std::string& methodWord;
  const std::string& tag;
  std::uint64_t imageLength;
  const std::string& provisionalName;
  const std::string& finalName;
};

// Prints the report line, renames the output while this run still holds
// it, then closes it. Close and rename failures are printed on
// standard output, and a file that fails to close loses its final name.
Finish finishUpgradeFile(platform::Disk& disk, const FinishInput& input,
                         platform::DiskFile& output);

// The whole build; a fatal failure comes back with its text and call trace,
// after every file the run opened has been closed.
std::expected<Finish, Failure> ReadBinFile(platform::Disk& disk, const BuildRequest& request);

}  // namespace builder
