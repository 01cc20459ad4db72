"""A fake reference bootloader on a pseudo-terminal: the board's side of the
upgrade protocol (v2), answering at once, with the misbehaviours the tests
ask for. It notes every byte the host sends that it did not ask for."""
import os
import select
import sys
import threading
import time
import tty
import zlib
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
import model  # noqa: E402

BANNER = b"fwSeal bootloader\n"
SLOT = 256 * 1024
CHUNK = 1024


def image_length_of(file_length, block):
    """The image length that gives the file, or None."""
    body = file_length - 4
    if body < 0:
        return None
    if block == 0:
        return body
    full, rest = divmod(body, block + 4)
    if rest == 0:
        return full * block
    return full * block + rest - 4 if rest > 4 else None


class FakeBoard(threading.Thread):
    """mode: normal, silent (no WAIT), ask-again (loses chunk 1 once),
    reject-trailer, wrong-crc, raw (takes the bytes without the protocol)."""

    def __init__(self, mode="normal", raw_length=0):
        super().__init__(daemon=True)
        self.mode = mode
        self.raw_length = raw_length
        self.master, self.slave = os.openpty()
        # Raw at once: bytes written before the host sets the line up must
        # not be echoed or translated.
        tty.setraw(self.slave)
        self.path = os.ttyname(self.slave)
        self.received = bytearray()  # the upgrade file as the chunks filled it in
        self.unasked = bytearray()
        self.tries = 0
        self.header = None
        self.began = self.ended = None  # when the first byte of the transfer came, and the last
        self.stop = threading.Event()
        self.done = threading.Event()

    def close(self):
        self.stop.set()
        self.join(timeout=5)
        os.close(self.master)
        os.close(self.slave)

    def say(self, line):
        os.write(self.master, line.encode() + b"\n")

    def read(self, count, timeout):
        """Up to count bytes, each within timeout seconds; fewer on a time-out."""
        out = bytearray()
        while len(out) < count and not self.stop.is_set():
            ready, _, _ = select.select([self.master], [], [], timeout)
            if not ready:
                break
            out += os.read(self.master, count - len(out))
        return bytes(out)

    def pending(self, quiet):
        """What comes in until the line has been quiet for the time."""
        out = bytearray()
        while True:
            ready, _, _ = select.select([self.master], [], [], quiet)
            if not ready:
                return bytes(out)
            out += os.read(self.master, 65536)

    def refuse(self, reason):
        self.unasked += self.pending(0.2)
        self.say("REJECTED " + reason)
        self.say("WAIT")

    def run(self):
        try:
            self.serve()
        except OSError:
            pass  # the test closed the line
        self.done.set()

    def serve(self):
        if self.mode == "silent":
            self.stop.wait()
            return
        if self.mode == "raw":
            while len(self.received) < self.raw_length and not self.stop.is_set():
                wanted = self.raw_length - len(self.received) if self.received else 1
                self.received += self.read(wanted, 5)
                self.began = self.began or time.perf_counter()
            self.ended = time.perf_counter()
            self.say("DONE")
            return
        # The host opens the line when it likes and drops what came before,
        # so WAIT comes again until the host answers; the banner only once,
        # as after one reset.
        os.write(self.master, BANNER)
        while not self.stop.is_set():
            self.say("WAIT")
            got = self.read(1, 0.5)
            if got == b"U":
                self.began = time.perf_counter()
                break
        header = self.read(16, 1)
        self.header = header
        if len(header) < 16 or header[:4] != b"FWSL" or header[4] > 1 or header[5] > 1 \
                or header[6:8] != b"\0\0":
            return self.refuse("header")
        method = "crc32" if header[4] else "sum32"
        order = "big" if header[5] else "little"
        block = int.from_bytes(header[8:12], "little")
        length = int.from_bytes(header[12:16], "little")
        image_length = image_length_of(length, block)
        if block > 4096 or length < 12 or image_length is None or image_length > SLOT:
            return self.refuse("parameters")
        self.say("READY %d" % CHUNK)
        self.received = bytearray(length)
        offset, chunk = 0, 0
        while offset < length:
            size = min(CHUNK, length - offset)
            self.say("NEXT %d %d" % (offset, size))
            for tries in range(3):
                self.tries += 1
                frame = self.read(1, 5)
                frame += self.read(6 + size + 4 - len(frame), 1)
                good = frame[:6] == offset.to_bytes(4, "little") + size.to_bytes(2, "little") \
                    and zlib.crc32(frame[:-4]).to_bytes(4, "little") == frame[-4:]
                if self.mode == "ask-again" and chunk == 1 and tries == 0:
                    good = False
                if good:
                    break
                self.unasked += self.pending(0.2)
                if tries < 2:
                    self.say("NEXT %d %d" % (offset, size))
            else:
                return self.refuse("stream")
            # Nothing more may come before the next NEXT.
            self.unasked += self.pending(0)
            self.received[offset:offset + size] = frame[6:-4]
            offset += size
            chunk += 1
        image = bytearray()
        body = bytes(self.received[:-4])
        step = block + 4 if block else len(body)
        for at in range(0, len(body), step or 1):
            part = body[at:at + step]
            if block:
                part, stored = part[:-4], part[-4:]
                if model.field(model.checksum(method, part), order) != stored:
                    return self.refuse("block checksum")
            image += part
        if model.field(model.checksum(method, bytes(image)), order) != self.received[-4:] \
                or self.mode == "reject-trailer":
            return self.refuse("trailer")
        self.ended = time.perf_counter()
        crc = zlib.crc32(bytes(image)) ^ (1 if self.mode == "wrong-crc" else 0)
        self.say("INSTALLED %d %08x ticks 42" % (len(image), crc))
        self.unasked += self.pending(0.3)
        self.say("BOOT %d %08x" % (len(image), crc))
