// Large files are read and checked by several threads side by side, each
// with a buffer of its own, through positional reads of one open file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "checker/detect.h"
#include "checker/verify.h"
#include "platform/platform.h"

namespace checker {

// One thread per 4 MiB, up to the cores and at most 8.
unsigned threadsFor(std::uint64_t length);

// The scan for candidate layouts, over the whole file.
std::optional<std::string> scanInParallel(platform::File& file, const ScanRequest& request,
                                          unsigned threads, ScanResult& result);

struct Verdict {
  Faults faults;
  std::uint32_t trailer = 0;
  std::uint64_t imageLength = 0, blockCount = 0;
};

// Every block and the trailer, for parameters that suit the file's length.
std::optional<std::string> verifyInParallel(platform::File& file, const Params& params,
                                            std::uint64_t fileLength, unsigned threads,
                                            Verdict& verdict);

}  // namespace checker
