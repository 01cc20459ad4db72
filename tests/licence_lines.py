#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Fails when a file of the tree lacks its licence line
(SPDX-License-Identifier: Apache-2.0) in its first three lines. Files that
cannot hold a comment are listed below with the reason; everything else that
is neither data nor built is checked. Usage: licence_lines.py SOURCE_DIR"""
import os
import sys

LINE = "SPDX-License-Identifier: Apache-2.0"
# Data and built output, not sources.
SKIP_FOLDERS = {".git", "__pycache__", "corpus", "regressions", "vectors", "expected"}
SKIP_FILES = {
    "LICENSE",             # the licence itself
    "CMakePresets.json",   # JSON has no comments
    "changelog",           # Debian's changelog format has none
    "copyright",           # the licence statement of the package
    "app.bin",             # an example image
}


def checked(root):
    for folder, folders, files in os.walk(root):
        folders[:] = [f for f in folders if f not in SKIP_FOLDERS and not f.startswith("build")]
        for name in files:
            if name not in SKIP_FILES and not name.endswith(".pyc"):
                yield os.path.join(folder, name)


def main():
    root = sys.argv[1]
    missing = []
    count = 0
    for path in checked(root):
        count += 1
        with open(path, "rb") as f:
            head = b"".join(f.readline() for _ in range(3))
        if LINE.encode() not in head:
            missing.append(os.path.relpath(path, root))
    for path in sorted(missing):
        print("no licence line: " + path)
    print("%d files checked, %d without the line" % (count, len(missing)))
    return 1 if missing else 0


if __name__ == "__main__":
    sys.exit(main())
