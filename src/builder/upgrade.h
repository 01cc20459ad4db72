// The build run: writes the upgrade file, then tags, reports and renames it.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "builder/fatal.h"
#include "builder/names.h"
#include "platform/platform.h"

namespace builder {

enum class Finish { renamed, notRenamed };

// What the finishing stage needs from the run.
struct FinishInput {
  const std::string& name;
  const std::string& methodWord;
  ByteOrder order;
  std::uint32_t trailer;
  const std::string& provisionalName;
};

// Forms the tag, prints the report line, closes the output and renames it.
// Close and rename failures are printed on standard output.
Finish finishUpgradeFile(const FinishInput& input, platform::File& output);

// The whole build; a fatal failure comes back with its text and call trace,
// after every file the run opened has been closed.
std::expected<Finish, Fatal> ReadBinFile(const std::string& name, const std::string& methodWord,
                                         const std::string& byteOrderWord, std::int32_t blockSize);

}  // namespace builder
