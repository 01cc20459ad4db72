# SPDX-License-Identifier: Apache-2.0
"""A fake reference bootloader on a pseudo-terminal: the board's side of the
upgrade protocol (tests/upgrade_protocol.py), answering at once, with the
misbehaviours the tests ask for, or whatever a script given to it says. It
notes every byte the host sends that it did not ask for.

It talks on the pty's master only: the sender refuses a port that another
process holds open, so the slave is set raw and closed at once. Until a
sender opens it, a read of the master fails with EIO (taken as silence), and
what the board says waits in the pty for the sender."""
import errno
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
import upgrade_protocol as up  # noqa: E402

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
    reject-trailer, wrong-crc, raw (takes the bytes without the protocol).
    With script, the board runs script(board) instead."""

    def __init__(self, mode="normal", raw_length=0, script=None):
        super().__init__(daemon=True)
        self.mode = mode
        self.raw_length = raw_length
        self.script = script
        self.master, slave = os.openpty()
        # Raw at once: bytes written before the host sets the line up must
        # not be echoed or translated.
        tty.setraw(slave)
        self.path = os.ttyname(slave)
        os.close(slave)
        self.heard = bytearray()  # every byte from the host
        self.received = bytearray()  # the upgrade file as the chunks filled it in
        self.unasked = bytearray()
        self.tries = 0
        self.frames = 0  # frames read, good or not
        self.header = None
        self.began = self.ended = None  # when the first byte of the transfer came, and the last
        self.stop = threading.Event()
        self.done = threading.Event()

    def close(self):
        self.stop.set()
        self.join(timeout=5)
        self.hang_up()

    def hang_up(self):
        """Closes the master: the sender's line is hung up."""
        if self.master is not None:
            os.close(self.master)
            self.master = None

    def say(self, line):
        os.write(self.master, (line if isinstance(line, bytes) else line.encode()) + b"\n")

    def _some(self, limit, timeout):
        """Up to limit bytes within timeout seconds; b"" on a time-out."""
        deadline = time.monotonic() + timeout
        while not self.stop.is_set():
            left = deadline - time.monotonic()
            ready, _, _ = select.select([self.master], [], [], min(max(left, 0), 0.1))
            if not ready:
                if left <= 0:
                    break
                continue
            try:
                data = os.read(self.master, limit)
            except OSError as error:
                if error.errno != errno.EIO:
                    raise
                if left <= 0:
                    break
                time.sleep(0.005)  # nobody holds the slave yet, or any more
                continue
            self.heard += data
            return data
        return b""

    def read(self, count, timeout):
        """Up to count bytes, each within timeout seconds; fewer on a time-out."""
        out = bytearray()
        while len(out) < count:
            got = self._some(count - len(out), timeout)
            if not got:
                break
            out += got
        return bytes(out)

    def pending(self, quiet):
        """What comes in until the line has been quiet for the time."""
        out = bytearray()
        while True:
            got = self._some(65536, quiet)
            if not got:
                return bytes(out)
            out += got

    def refuse(self, reason):
        self.unasked += self.pending(0.2)
        self.say(up.rejected_line(reason))
        self.say(up.WAIT)

    def run(self):
        try:
            if self.script:
                self.script(self)
            else:
                self.serve()
        except OSError:
            pass  # the test closed the line
        self.done.set()

    def greet(self):
        """The banner, then WAIT until the host's request; whether it came.
        The host opens the line when it likes and drops what came before, so
        WAIT comes again until the host answers; the banner only once, as
        after one reset."""
        os.write(self.master, up.BANNER_LINE)
        while not self.stop.is_set():
            self.say(up.WAIT)
            if self.read(1, 0.5) == up.REQUEST:
                self.began = time.perf_counter()
                return True
        return False

    def take_header(self):
        """The header after the request, as up.parse_header gives it; None
        for a bad one."""
        self.header = self.read(up.HEADER_SIZE, 1)
        return up.parse_header(self.header)

    def frame(self, size, first_timeout=5):
        """One frame of a chunk of size bytes, as it came."""
        frame = self.read(1, first_timeout)
        if frame:
            frame += self.read(up.frame_length(size) - len(frame), 1)
            self.frames += 1
        return frame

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
        if not self.greet():
            return
        header = self.take_header()
        if header is None:
            return self.refuse(up.REASON_HEADER)
        method, order, block, length = header
        image_length = image_length_of(length, block)
        if block > 4096 or length < 12 or image_length is None or image_length > SLOT:
            return self.refuse(up.REASON_PARAMETERS)
        self.say(up.ready_line(CHUNK))
        self.received = bytearray(length)
        offset, chunk = 0, 0
        while offset < length:
            size = min(CHUNK, length - offset)
            self.say(up.next_line(offset, size))
            for tries in range(up.BOARD_TRIES):
                self.tries += 1
                frame = self.frame(size)
                good = up.good_frame(frame, offset, size)
                if self.mode == "ask-again" and chunk == 1 and tries == 0:
                    good = False
                if good:
                    break
                self.unasked += self.pending(0.2)
                if tries < up.BOARD_TRIES - 1:
                    self.say(up.next_line(offset, size))
            else:
                return self.refuse(up.REASON_STREAM)
            # Nothing more may come before the next NEXT.
            self.unasked += self.pending(0)
            self.received[offset:offset + size] = frame[up.FRAME_HEAD:-up.FRAME_TAIL]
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
                    return self.refuse(up.REASON_BLOCK)
            image += part
        if model.field(model.checksum(method, bytes(image)), order) != self.received[-4:] \
                or self.mode == "reject-trailer":
            return self.refuse(up.REASON_TRAILER)
        self.ended = time.perf_counter()
        crc = zlib.crc32(bytes(image)) ^ (1 if self.mode == "wrong-crc" else 0)
        self.say(up.installed_line(len(image), crc, 42))
        self.unasked += self.pending(0.3)
        self.say(up.boot_line(len(image), crc))
