#!/usr/bin/env python3
"""Fails when the .exe imports a DLL that does not come with Windows, or is
not a 32-bit console program. Usage: check_imports.py OBJDUMP EXE"""
import subprocess
import sys

ALLOWED = {"kernel32.dll", "msvcrt.dll"}
dump = subprocess.run([sys.argv[1], "-p", sys.argv[2]], capture_output=True, text=True,
                      check=True).stdout
dlls = {line.split(":", 1)[1].strip().lower() for line in dump.splitlines() if "DLL Name:" in line}
problems = []
if "Magic\t\t\t010b\t(PE32)" not in dump:
    problems.append("not a PE32 (32-bit) image")
if "(Windows CUI)" not in dump:
    problems.append("not a console program")
if dlls - ALLOWED:
    problems.append("imports " + ", ".join(sorted(dlls - ALLOWED)))
print("imports: " + ", ".join(sorted(dlls)))
for p in problems:
    print("FAIL " + p)
sys.exit(1 if problems else 0)
