#!/usr/bin/env python3
"""Writes the golden vectors and manifest.txt from the independent model in
tests/model.py. Run it only to add a vector; the tests compare the tool's
output with the files kept here."""
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent))
import model  # noqa: E402

FOX = b"The quick brown fox jumps over the lazy dog"
VECTORS = [
    # name, method, order, block size, image
    ("v01.bin", "sum32", "little", 0, b"abc"),
    ("v02.bin", "crc32", "big", 2, b"abc"),
    ("v03.bin", "crc32", "little", 0, b"123456789"),
    ("v04.bin", "sum32", "big", 0, b"123456789"),
    ("v05.bin", "sum32", "little", 0, b""),
    ("v06.bin", "crc32", "big", 4, b""),
    ("v07.bin", "crc32", "little", 4, b"abcdefgh"),
    ("v08.bin", "sum32", "big", 4, b"abcdefgh"),
    ("v09.bin", "crc32", "big", 1, b"abc"),
    ("v10.bin", "sum32", "little", 1, b"\xff\xfe\x00"),
    ("v11.bin", "crc32", "little", 16, bytes(range(0, 200, 5))),
    ("v12.bin", "crc32", "big", 7, FOX),
]


def main():
    lines = ["# Golden vectors: one upgrade file each, written by tests/vectors/make.py.",
             "# file method order block_size image_length tag image_hex ('-' for the empty image)"]
    for name, method, order, block, image in VECTORS:
        final = model.final_name(name, image, method, order)
        (HERE / final).write_bytes(model.upgrade_file(image, method, order, block))
        lines.append(" ".join([final, method, order, str(block), str(len(image)),
                               model.tag(image, method, order), image.hex() or "-"]))
    (HERE / "manifest.txt").write_text("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
