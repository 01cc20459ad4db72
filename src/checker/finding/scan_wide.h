// SPDX-License-Identifier: Apache-2.0
// The scan's inner loop, 32 parts of a file at a time, for CPUs with vector
// byte shuffles. Each part's running CRC-32 and byte sum are kept byte-sliced:
// four vectors hold byte 0..3 of the 32 values, so one step of the table CRC
// is eight 16-entry shuffles for all 32 parts, and the four tests of a
// position ("the next 4 bytes are the CRC or the sum, either way") are byte
// compares of two bytes. The kernel only filters: a part in which a 16-byte chunk may hold
// a hit is handed back, with its values at the chunk's start, for the scalar
// scan to judge position by position.
#pragma once

#include <cstddef>
#include <cstdint>

namespace checker {

inline constexpr std::size_t kWideLanes = 32;
inline constexpr std::size_t kWideChunk = 16;
inline constexpr std::size_t kWideMostCount = std::size_t{1} << 15;  // positions per call

struct LaneValues {
  std::uint32_t crc = 0;  // the CRC-32 of the part's bytes so far, finished
  std::uint32_t sum = 0;
};

struct WideScan {
  const std::uint8_t* const* data;  // kWideLanes parts, each count + kWideChunk bytes
  std::size_t count;  // positions to step: a multiple of kWideChunk, at most kWideMostCount
  bool sum32, crc32;  // which values to keep and test
  // A chunk of part `lane` at `offset` may hold a hit; values: at its start.
  void (*recheck)(void* context, std::size_t lane, std::size_t offset, LaneValues values);
  void* context;
};

// Whether this build and CPU have the wide kernel.
bool wideScanSupported();

// Steps every lane by scan.count bytes: values in, values out.
void scanWide(LaneValues* values, const WideScan& scan);

}  // namespace checker
