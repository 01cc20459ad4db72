#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""The reference bootloader's time from a reset to its jump, under QEMU
(-icount shift=6: an instruction is 64 ns of the board's clock, about the
nRF51's 16 MHz, so wall time is the board's time when QEMU has a CPU to
itself): a 64 KiB image is installed, then the board is reset RUNS times and
timed from the monitor's reset to the BOOT line. Several builds are timed in
turn, round by round, so that they share the machine's state.
Usage: boot_time.py --tool FWSEALCODE [--runs 5] BOOTLOADER_ELF..."""
import argparse
import statistics
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "examples" / "bootloader" / "test"))
import harness  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("elves", nargs="+")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="fwseal-boot-time-") as temp:
        temp = Path(temp)
        harness.build(temp / "build")
        app = (temp / "build" / "app_v2.bin").read_bytes()
        image = app + bytes(harness.SLOT_SIZE - len(app))  # the application, padded to the slot
        data = harness.seal(str(Path(args.tool).resolve()), image, "crc32", "little", 1024, temp)
        boards = []
        for n, elf in enumerate(args.elves):
            folder = temp / ("board%d" % n)
            folder.mkdir()
            board = harness.Board(Path(elf).resolve(), folder)
            board.wait_for("fwSeal bootloader")
            reply = board.upgrade(data, "crc32", "little", 1024)
            if not reply or not reply.startswith("INSTALLED"):
                sys.exit("%s: %r" % (elf, reply))
            boards.append(board)
        times = [[] for _ in boards]
        try:
            for _ in range(args.runs):
                for board, kept in zip(boards, times):
                    board.wait_for("APP")  # the image runs: nothing else on the line
                    start = time.monotonic()
                    board.command("system_reset")
                    board.buffer = b""
                    boot = board.wait_for("BOOT", timeout=60)
                    kept.append(time.monotonic() - start)
                    if boot is None:
                        sys.exit("no BOOT line")
        finally:
            for board in boards:
                board.close()
        for elf, kept in zip(args.elves, times):
            print("%-40s reset to BOOT: median %.3f s of %d (%s)" % (
                elf, statistics.median(kept), len(kept), " ".join("%.3f" % t for t in kept)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
