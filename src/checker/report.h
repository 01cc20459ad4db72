// SPDX-License-Identifier: Apache-2.0
// How a file's check is shown: one line of text, or one JSON object.
#pragma once

#include <string>
#include <vector>

#include "checker/check.h"

namespace checker {

// "1 byte", "2 bytes".
std::string plural(std::uint64_t n, const char* one, const char* many);

// "a", "a and b", "a, b and c": the items, the last two joined by `last`.
std::string listed(const std::vector<std::string>& items, const char* last);

// "crc32 little, blocks of 1024", "sum32 big, whole".
std::string describe(const Params& params);

// The line for a file that could be checked; for one that could not, the
// error without the program's name.
std::string textLine(const FileReport& report);
std::string jsonLine(const FileReport& report);

}  // namespace checker
