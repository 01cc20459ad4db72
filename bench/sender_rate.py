#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""fwSealsend against the reference bootloader under QEMU, timed: the bounds
that the tests leave out, since a test on a busy machine judges what was sent
and what the board did, never how long it took.

  rate   a 60 KiB upgrade through tests/support/serial_proxy.py at 115,200
         baud, from the sender's first byte to its exit, beside the line time
         of the file's bytes (file bytes / 11,520 B/s), --runs times
  wire   every case of the bootloader_wire test held to its time bound: a
         fault costs at most one chunk's line time and 100 ms over a clean
         run, a cut line is told within 5 s of the last answer, a board that
         never answers within 10 s, 60 KiB within 1.08x its line time
  pty    5 upgrades of 64 KiB through QEMU's pseudo-terminal beside 5 of the
         raw bytes (the bootloader_send test, timed)

Usage: sender_rate.py --sender FWSEALSEND [--platform native|win32] [--runs 3]
                      [--what rate|wire|pty|all]"""
import argparse
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
TESTS = ROOT / "examples" / "bootloader" / "test"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sender", required=True)
    parser.add_argument("--platform", default="native")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--what", choices=("rate", "wire", "pty", "all"), default="rate")
    args = parser.parse_args()
    common = ["--sender", args.sender, "--platform", args.platform]
    commands = {
        "rate": [TESTS / "wire.py", *common, "--rate-only", str(args.runs)],
        "wire": [TESTS / "wire.py", *common, "--timed"],
        "pty": [TESTS / "send.py", *common, "--timed"],
    }
    status = 0
    for what in (commands if args.what == "all" else [args.what]):
        print("==", what, flush=True)
        status |= subprocess.call([sys.executable, *map(str, commands[what])])
    return status


if __name__ == "__main__":
    sys.exit(main())
