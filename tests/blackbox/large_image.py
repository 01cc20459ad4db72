#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""An image of a little more than 4 GiB, sparse apart from random data at both
ends, in whole mode (crc32) and in block mode 4096 (sum32). Checks the exact
64-bit size in the report line, the trailer and tag against a computation of
its own, the body bytes, and the peak memory of the run."""
import argparse
import json
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import zlib
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent.parent
SIZE = (4 << 30) + 12345  # past 2^32, and not a multiple of the block size
EDGE = 1 << 20  # random bytes at each end; the rest reads as zeros

sys.path.insert(0, str(ROOT / "tests"))
import wine  # noqa: E402


def make_image(path):
    rng = random.Random(4)
    head, tail = rng.randbytes(EDGE), rng.randbytes(EDGE)
    with open(path, "wb") as f:
        f.write(head)
        f.seek(SIZE - EDGE)
        f.write(tail)
    return head, tail


def crc32_of_file(path):
    crc = 0
    with open(path, "rb") as f:
        while chunk := f.read(16 << 20):
            crc = zlib.crc32(chunk, crc)
    return crc


def same_bytes(a, b, length):
    return subprocess.run(["cmp", "-n", str(length), a, b], capture_output=True).returncode == 0


def peak_kib(time_log):
    match = re.search(r"Maximum resident set size \(kbytes\): (\d+)", time_log)
    return int(match.group(1)) if match else None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--platform", choices=["native", "win32"], required=True)
    parser.add_argument("--exe", required=True)
    parser.add_argument("--checker", help="fwSealcheck, to check each file too")
    parser.add_argument("--extra-memory-kib", type=int, default=0,
                        help="allowance on top of the bound, for sanitizer builds")
    opts = parser.parse_args()
    prefix = wine.command_prefix(opts.platform)
    command = prefix + [str(Path(opts.exe).resolve())]
    checker = prefix + [str(Path(opts.checker).resolve())] if opts.checker else []
    # Wine's own processes need memory too; the tool's share is the same.
    memory_limit_kib = 8 * 1024 + 4 + opts.extra_memory_kib
    # The checker reads with a buffer per thread: its bound is 16 MiB.
    checker_limit_kib = 16 * 1024 + opts.extra_memory_kib
    if opts.platform == "win32":
        memory_limit_kib += 128 * 1024
        checker_limit_kib += 128 * 1024

    folder = Path(tempfile.mkdtemp(prefix="fwsealcode-large."))
    failures = []
    try:
        image = folder / "big.img"
        head, tail = make_image(image)
        crc = crc32_of_file(image)
        total = (sum(head) + sum(tail)) & 0xFFFFFFFF

        for method, block, value in (("crc32", 0, crc), ("sum32", 4096, total)):
            tag = value.to_bytes(4, "little").hex()
            run = subprocess.run(["/usr/bin/time", "-v"] + command +
                                 ["-n", "big.img", "-t", method, "-s", str(block)],
                                 cwd=folder, capture_output=True, timeout=900)
            label = f"{method} block {block}"
            final = folder / f"big.img.{method}[{tag}]"
            expected_line = f"big.img {SIZE} {method} {tag}\n".encode()
            if run.returncode != 0 or run.stdout != expected_line:
                failures.append(f"{label}: status {run.returncode}, stdout {run.stdout!r}, "
                                f"expected {expected_line!r}; {run.stderr[-400:]!r}")
                continue
            blocks = 0 if block == 0 else -(-SIZE // block)
            if final.stat().st_size != SIZE + 4 * blocks + 4:
                failures.append(f"{label}: {final.stat().st_size} bytes")
            with open(final, "rb") as f:
                f.seek(-4, os.SEEK_END)
                if f.read() != value.to_bytes(4, "little"):
                    failures.append(f"{label}: wrong trailer")
                if block:
                    f.seek(0)
                    first = f.read(block + 4)
                    if first[block:] != (sum(first[:block]) & 0xFFFFFFFF).to_bytes(4, "little"):
                        failures.append(f"{label}: wrong first block checksum")
                    last = SIZE % block
                    f.seek(-(last + 8), os.SEEK_END)
                    piece = f.read(last + 4)
                    if piece[:last] != tail[-last:] or \
                            piece[last:] != (sum(piece[:last]) & 0xFFFFFFFF).to_bytes(4, "little"):
                        failures.append(f"{label}: wrong last block")
            if not block and not same_bytes(image, final, SIZE):
                failures.append(f"{label}: the body differs from the image")
            peak = peak_kib(run.stderr.decode(errors="replace"))
            print(f"{label}: report {run.stdout.decode().strip()!r}, peak {peak} KiB")
            if peak is None or peak > memory_limit_kib + block // 1024:
                failures.append(f"{label}: peak memory {peak} KiB")
            # The checker, with the parameters given and with the block size found.
            for given in (["-t", method, "-e", "little", "-s", str(block)], []):
                if not checker:
                    break
                check = subprocess.run(["/usr/bin/time", "-v"] + checker + ["--json"] + given + [final.name],
                                       cwd=folder, capture_output=True, timeout=900)
                peak = peak_kib(check.stderr.decode(errors="replace"))
                try:
                    report = json.loads(check.stdout)
                except ValueError:
                    report = {}
                print(f"{label}: fwSealcheck {' '.join(given) or '(finding the layout)'}: "
                      f"status {check.returncode}, peak {peak} KiB")
                if check.returncode != 0 or report.get("image_length") != SIZE or \
                        report.get("block_size") != block:
                    failures.append(f"{label}: fwSealcheck {given}: {check.stdout[:300]!r}")
                if peak is None or peak > checker_limit_kib:
                    failures.append(f"{label}: fwSealcheck peak memory {peak} KiB")
            final.unlink()
    finally:
        shutil.rmtree(folder, ignore_errors=True)

    for failure in failures:
        print("FAIL " + failure)
    print(f"large image ({opts.platform}): {0 if failures else 1} passed, "
          f"{1 if failures else 0} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
