#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Tests of the device verifier, through verify_test (possibly under an
emulator such as qemu-s390x): the golden vectors, every file that fwSealcode
writes for a table of layouts, and damaged files."""
import argparse
import itertools
import os
import shlex
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests"))
import model  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--verifier", required=True, help="verify_test, with its emulator if any")
    parser.add_argument("--tool", required=True, help="a native fwSealcode")
    args = parser.parse_args()
    verifier = shlex.split(args.verifier)
    tool = shlex.split(args.tool)
    problems = []

    def check(arguments, what):
        proc = subprocess.run(verifier + arguments, capture_output=True, text=True, timeout=600)
        if proc.returncode != 0:
            problems.append("%s: %s%s" % (what, proc.stdout, proc.stderr))

    check(["contract"], "the calls' contract")
    check(["vectors", str(ROOT / "tests" / "vectors")], "vectors")
    with tempfile.TemporaryDirectory(prefix="fwseal-device-") as folder:
        cases = 0
        for method, order, block in itertools.product(("sum32", "crc32"), ("little", "big"), (1, 7, 1024)):
            for length in sorted({0, 1, block - 1, block, block + 1, 5 * block + 3}):
                image = model.image_bytes(length, seed=block + length)
                name = "img%d.bin" % length
                Path(folder, name).write_bytes(image)
                run = subprocess.run(tool + ["-n", name, "-t", method, "-e", order, "-s", str(block)],
                                     cwd=folder, capture_output=True, timeout=60)
                final = model.final_name(name, image, method, order)
                if run.returncode != 0 or not Path(folder, final).exists():
                    problems.append("fwSealcode %s: %r" % (final, run.stdout + run.stderr))
                    continue
                blocks = (length + block - 1) // block
                check(["file", method, order, str(block), str(blocks), os.path.join(folder, final)],
                      "%s %s B=%d L=%d" % (method, order, block, length))
                os.remove(os.path.join(folder, final))
                cases += 1
        small = os.path.join(folder, "small.crc32")
        Path(small).write_bytes(model.upgrade_file(model.image_bytes(20), "crc32", "big", 7))
        check(["damage", "crc32", "big", "7", small], "damage to a crc32 file in blocks of 7")
        full = os.path.join(folder, "full.sum32")
        Path(full).write_bytes(model.upgrade_file(model.image_bytes(14), "sum32", "little", 7))
        check(["damage", "sum32", "little", "7", full], "damage to a sum32 file of two full blocks")
        whole = os.path.join(folder, "whole.crc32")
        Path(whole).write_bytes(model.upgrade_file(model.image_bytes(12), "crc32", "little", 0))
        check(["damage", "crc32", "little", "0", whole], "damage to a whole crc32 file")
    for problem in problems:
        print("FAIL", problem)
    print("%d files written by fwSealcode verified; %d problems" % (cases, len(problems)))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
