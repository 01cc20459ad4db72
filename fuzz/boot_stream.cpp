// SPDX-License-Identifier: Apache-2.0
// The reference bootloader on the simulated board, its UART fed from the
// input: what the board may never do, whatever the line says, is checked by
// the simulator as it happens (nothing written to the application slot before
// a verified image that can boot is staged; INSTALLED only for the image that
// the slot and its record hold; every jump into a whole image), and by a
// clean boot afterwards (a board that had an image still boots one).
// Input: a flags byte (bit 0: the board starts with an image installed; bit 1:
// a host also answers the board's requests with a valid upgrade, the input's
// bytes coming between its answers), then the line's bytes: 0xFE k is a pause
// of k * 10 ms, any other byte arrives a byte's time (87 us) after the last.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "board_sim.h"  // compiled as C++ with the board's C, so no extern "C"

namespace {

constexpr std::uint32_t kByteTicks = TICKS_PER_SECOND / 11520;
constexpr std::uint32_t kImageLength = 2048, kBlock = 256;

struct Line {
  const std::uint8_t* data;
  std::size_t size, at;
  std::uint32_t time;
};

int nextByte(void* context, std::uint32_t* arrival) {
  auto* line = static_cast<Line*>(context);
  while (line->at < line->size) {
    const std::uint8_t byte = line->data[line->at++];
    if (byte == 0xFE && line->at < line->size) {
      line->time += line->data[line->at++] * (TICKS_PER_SECOND / 100);
      continue;
    }
    line->time += kByteTicks;
    *arrival = line->time;
    return byte;
  }
  return -1;
}

std::vector<std::uint8_t> image(std::uint32_t seed) {
  std::vector<std::uint8_t> bytes(kImageLength);
  std::uint32_t x = seed;
  for (auto& b : bytes) {
    x = x * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(x >> 16);
  }
  sim_put32(bytes.data(), RAM_BASE + RAM_SIZE);
  sim_put32(bytes.data() + 4, APP_BASE + 0x41u);
  return bytes;
}

// crc32 little-endian in blocks of kBlock, then the image's CRC.
std::vector<std::uint8_t> sealed(const std::vector<std::uint8_t>& data) {
  std::vector<std::uint8_t> file;
  for (std::size_t at = 0; at < data.size(); at += kBlock) {
    const std::uint32_t n =
        static_cast<std::uint32_t>(std::min<std::size_t>(kBlock, data.size() - at));
    file.insert(file.end(), data.begin() + static_cast<long>(at),
                data.begin() + static_cast<long>(at + n));
    std::uint8_t field[4];
    sim_put32(field, sim_crc32(data.data() + at, n));
    file.insert(file.end(), field, field + 4);
  }
  std::uint8_t field[4];
  sim_put32(field, sim_crc32(data.data(), static_cast<std::uint32_t>(data.size())));
  file.insert(file.end(), field, field + 4);
  return file;
}

sim_config quietRun() {
  sim_config c;
  std::memset(&c, 0, sizeof c);
  c.cut_at = c.fault_op = -1;
  return c;
}

struct Boards {
  std::vector<std::uint8_t> empty, installed, upgrade;
};

const Boards& boards() {
  static const Boards made = [] {
    Boards b;
    std::memset(sim_flash, 0xFF, FLASH_SIZE);
    b.empty.assign(sim_flash, sim_flash + FLASH_SIZE);
    const auto first = sealed(image(1));
    sim_config install = quietRun();
    install.file = first.data();
    install.file_length = static_cast<std::uint32_t>(first.size());
    install.block_size = kBlock;
    if (sim_run(&install) != SIM_JUMPED) std::abort();
    b.installed.assign(sim_flash, sim_flash + FLASH_SIZE);
    b.upgrade = sealed(image(2));
    return b;
  }();
  return made;
}

[[noreturn]] void fail(const char* why) {
  std::fprintf(stderr, "boot_stream: %s (%s, reply %s)\n", why, sim_broken ? sim_broken : "",
               sim_reply);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const Boards& b = boards();
  const bool hasImage = data[0] & 1, host = data[0] & 2;
  std::memcpy(sim_flash, (hasImage ? b.installed : b.empty).data(), FLASH_SIZE);
  Line line{data + 1, size - 1, 0, 0};
  sim_config run = quietRun();
  run.line = nextByte;
  run.line_context = &line;
  run.deadline = 60u * TICKS_PER_SECOND;
  if (host) {
    run.file = b.upgrade.data();
    run.file_length = static_cast<std::uint32_t>(b.upgrade.size());
    run.block_size = kBlock;
  }
  const sim_end end = sim_run(&run);
  if (end == SIM_BROKE) fail(sim_broken);
  // A board with an image, and no upgrade that could make progress, boots
  // within its bound whatever the line says.
  if (hasImage && !host && end != SIM_JUMPED && line.time < 50u * TICKS_PER_SECOND) {
    fail("no boot");
  }
  if (hasImage || sim_installed) {
    const sim_config again = quietRun();
    if (sim_run(&again) != SIM_JUMPED) fail("no image to boot after the line had its say");
  }
  return 0;
}
