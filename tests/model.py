# SPDX-License-Identifier: Apache-2.0
"""An independent model of the upgrade file, written from the format's
description with Python's zlib, to check every reader and writer against."""
import random
import zlib


def checksum(method, data):
    if method == "crc32":
        return zlib.crc32(data) & 0xFFFFFFFF
    if method == "sum32":
        return sum(data) & 0xFFFFFFFF
    return 0


def field(value, order):
    return value.to_bytes(4, "big" if order == "big" else "little")


def upgrade_file(image, method, order, block_size):
    """The bytes of the upgrade file; block_size 0 or less is whole mode."""
    out = bytearray()
    if block_size > 0:
        for at in range(0, len(image), block_size):
            block = image[at:at + block_size]
            out += block + field(checksum(method, block), order)
    else:
        out += image
    out += field(checksum(method, image), order)
    return bytes(out)


def tag(image, method, order):
    return field(checksum(method, image), order).hex()


def final_name(image_name, image, method, order):
    return "%s.%s[%s]" % (image_name, method, tag(image, method, order))


def image_bytes(length, seed=1):
    """Deterministic bytes that look random."""
    return random.Random(seed).randbytes(length)
