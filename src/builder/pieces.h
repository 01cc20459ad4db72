// SPDX-License-Identifier: Apache-2.0
// The first pass over a large regular file, side by side: workers read the
// image a piece at a time, each piece into a slot of its own, take its
// checksums there while the bytes are in their core's cache, and lay it out
// with its blocks' fields; the calling thread writes the slots in order, so
// the file still grows from its start, and combines the pieces' values. A
// piece holds whole blocks, so no block is split between two workers.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include "builder/engine.h"

namespace builder {

// The pieces' pass for this body, or nothing where the pass in order serves:
// a short image, an unknown method, blocks larger than a piece, or a system
// that gives no thread.
std::optional<std::expected<ImagePass, Failure>> writeBodyInPieces(const PassFiles& files,
                                                                   const BodyPlan& plan,
                                                                   std::uint64_t imageLength,
                                                                   unsigned workers);

// How many workers the pieces' pass takes for an image of this length: none
// below 8 MiB, else one per 4 MiB, up to 4 and the CPUs that the process may
// use besides the one that writes.
unsigned pieceWorkers(std::uint64_t length);

}  // namespace builder
