# SPDX-License-Identifier: Apache-2.0
"""The upgrade protocol for the tests' fakes and hosts, read from the C header
that the bootloader and the sender include (device/fwseal_upgrade.h), so
that the three cannot drift apart: its constants without the FWSEAL_UP_
prefix (REQUEST, HEADER_SIZE, NEXT, REASON_STREAM, PROGRESS_MS, ...), and
the coding of the header, a frame and the board's lines."""
import re
import zlib
from pathlib import Path

HEADER_FILE = Path(__file__).resolve().parents[1] / "device" / "fwseal_upgrade.h"


def _constants(text):
    found = {}
    for name, value in re.findall(r'^#define FWSEAL_UP_(\w+) +("[^"]*"|\S+)', text, re.M):
        if value.startswith('"'):
            found[name] = value.strip('"')
        elif value.startswith("'"):
            found[name] = value.strip("'").encode()
        else:
            found[name] = int(value.rstrip("u"))
    return found


globals().update(_constants(HEADER_FILE.read_text()))
MAGIC_BYTES = MAGIC.encode()
BANNER_LINE = BANNER.encode() + b"\n"


def header(method, order, block, file_length):
    """The 16 bytes after the request; method and order as the tool's words."""
    return (MAGIC_BYTES + bytes([method == "crc32", order == "big", 0, 0]) + block.to_bytes(4, "little")
            + file_length.to_bytes(4, "little"))


def parse_header(data):
    """(method, order, block, file length), or None for no header of the protocol."""
    if len(data) < HEADER_SIZE or data[:4] != MAGIC_BYTES or data[AT_METHOD] > 1 \
            or data[AT_ORDER] > 1 or data[6:8] != b"\0\0":
        return None
    return ("crc32" if data[AT_METHOD] else "sum32", "big" if data[AT_ORDER] else "little",
            int.from_bytes(data[AT_BLOCK_SIZE:AT_BLOCK_SIZE + 4], "little"),
            int.from_bytes(data[AT_FILE_LENGTH:AT_FILE_LENGTH + 4], "little"))


def frame(data, offset, length):
    """The host's answer to NEXT offset length."""
    head = offset.to_bytes(4, "little") + length.to_bytes(2, "little") + data[offset:offset + length]
    return head + zlib.crc32(head).to_bytes(4, "little")


def frame_length(length):
    return FRAME_HEAD + length + FRAME_TAIL


def good_frame(got, offset, length):
    """Whether the bytes are the frame asked for, whatever data it carries."""
    return len(got) == frame_length(length) and got[:FRAME_HEAD] == frame(b"", offset, 0)[:4] \
        + length.to_bytes(2, "little") and zlib.crc32(got[:-FRAME_TAIL]).to_bytes(4, "little") \
        == got[-FRAME_TAIL:]


def next_line(offset, length):
    return "%s %d %d" % (NEXT, offset, length)


def ready_line(chunk):
    return "%s %d" % (READY, chunk)


def installed_line(length, crc, ticks=None):
    line = "%s %d %08x" % (INSTALLED, length, crc)
    return line if ticks is None else line + " %s %d" % (TICKS, ticks)


def rejected_line(reason):
    return "%s %s" % (REJECTED, reason)


def boot_line(length, crc):
    return "%s %d %08x" % (BOOT, length, crc)
