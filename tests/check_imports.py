#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Fails when an .exe imports a DLL that does not come with Windows, or is
not a 32-bit console program. Usage: check_imports.py OBJDUMP EXE..."""
import subprocess
import sys

ALLOWED = {"kernel32.dll", "msvcrt.dll"}
problems = []
for exe in sys.argv[2:]:
    dump = subprocess.run([sys.argv[1], "-p", exe], capture_output=True, text=True,
                          check=True).stdout
    dlls = {line.split(":", 1)[1].strip().lower() for line in dump.splitlines() if "DLL Name:" in line}
    if "Magic\t\t\t010b\t(PE32)" not in dump:
        problems.append(exe + ": not a PE32 (32-bit) image")
    if "(Windows CUI)" not in dump:
        problems.append(exe + ": not a console program")
    if dlls - ALLOWED:
        problems.append(exe + ": imports " + ", ".join(sorted(dlls - ALLOWED)))
    print(exe + " imports: " + ", ".join(sorted(dlls)))
for p in problems:
    print("FAIL " + p)
sys.exit(1 if problems else 0)
