#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Compiles the device verifier for a Cortex-M0 with and without its CRC
table, prints the sizes, and fails if the table-free .text passes 1 KiB.
Usage: size.py ARM_GCC SCRATCH_FOLDER"""
import os
import subprocess
import sys
from pathlib import Path

SOURCE = Path(__file__).resolve().parents[1] / "fwseal_verify.c"
LIMIT = 1024
gcc, scratch = sys.argv[1], Path(sys.argv[2])
scratch.mkdir(parents=True, exist_ok=True)
size_tool = gcc[:-len("gcc")] + "size"
flags = ["-std=c99", "-Wall", "-Wextra", "-Wpedantic", "-Werror", "-mcpu=cortex-m0", "-mthumb", "-Os",
         "-ffunction-sections", "-c"]
text = {}
for variant, extra in (("table-free", []), ("table", ["-DFWSEAL_CRC_TABLE"])):
    out = scratch / ("fwseal_verify-%s.o" % variant)
    subprocess.run([gcc] + flags + extra + [str(SOURCE), "-o", str(out)], check=True)
    row = subprocess.run([size_tool, str(out)], capture_output=True, text=True, check=True).stdout
    text[variant] = int(row.splitlines()[1].split()[0])
    print("%-10s .text %5d bytes (text, data, bss: %s)" % (variant, text[variant],
                                                          " ".join(row.splitlines()[1].split()[:3])))
if text["table-free"] > LIMIT:
    print("FAIL the table-free build has %d bytes of .text, over %d" % (text["table-free"], LIMIT))
    sys.exit(1)
