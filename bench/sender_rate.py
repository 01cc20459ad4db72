#!/usr/bin/env python3
"""fwSealsend's rate at 115,200 baud: a 60 KiB upgrade to the reference
bootloader under QEMU through tests/support/serial_proxy.py, from the
sender's first byte to its exit, beside the line time of the file's bytes
(file bytes / 11,520 B/s). Runs examples/bootloader/test/wire.py --rate-only.
Usage: sender_rate.py --sender FWSEALSEND [--platform native|win32] [--runs 3]"""
import argparse
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sender", required=True)
    parser.add_argument("--platform", default="native")
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    return subprocess.call([sys.executable, str(ROOT / "examples" / "bootloader" / "test" / "wire.py"),
                            "--sender", args.sender, "--platform", args.platform,
                            "--rate-only", str(args.runs)])


if __name__ == "__main__":
    sys.exit(main())
