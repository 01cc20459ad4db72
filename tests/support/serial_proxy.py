# SPDX-License-Identifier: Apache-2.0
"""A serial line between a sender and a board's pseudo-terminal (QEMU's
`-serial pty`): the sender gets a pty of its own, and the bytes pass each way
at a line rate, paced by time, with faults at chosen bytes of either stream.

    proxy = SerialProxy(board_pty, baud=115200)
    proxy.fault("to_board", 500, "flip")      # the 501st byte the sender writes
    proxy.start(); ... proxy.path ...; proxy.stop()

Faults: drop, flip (one bit), double, noise (n random bytes before it, or the bytes given),
hold (the line stands still for n seconds before it), cut (nothing more
passes either way). With every=k the fault comes again each k bytes.

The proxy holds only the master of the sender's pty: the sender refuses a
port that another process holds open. While no sender holds the slave, a
read of the master fails with EIO, and what goes toward the host waits in
the pty."""
import errno
import os
import random
import select
import termios
import threading
import time
import tty

TO_BOARD, TO_HOST = "to_board", "to_host"


def _raw(fd):
    tty.setraw(fd)
    attrs = termios.tcgetattr(fd)
    attrs[3] &= ~termios.ECHO
    termios.tcsetattr(fd, termios.TCSANOW, attrs)


class _Direction:
    def __init__(self, name, rate):
        self.name, self.rate = name, rate
        self.queue = bytearray()
        self.holds = {}  # queue position from the start -> seconds
        self.taken = 0  # bytes read from the source
        self.passed = 0  # bytes delivered
        self.head = 0  # stream position of queue[0]
        self.line_free = 0.0
        self.faults = []
        self.first = None  # time of the first byte read
        self.last = None  # time of the last byte delivered
        self.stream = bytearray()  # all bytes read, to place faults by content

    def take(self, data, now, proxy):
        if self.first is None and data:
            self.first = now
        self.stream += data
        if not self.queue:
            self.line_free = max(self.line_free, now)
        for byte in data:
            at = self.taken
            self.taken += 1
            if proxy.cut_at is not None:
                continue
            out = bytes([byte])
            for kind, position, argument, every in self.faults:
                if at < position or (every is None and at != position) or \
                        (every is not None and (at - position) % every):
                    continue
                if kind == "drop":
                    out = b""
                elif kind == "flip":
                    out = bytes([byte ^ (argument or 0x10)])
                elif kind == "double":
                    out = bytes([byte, byte])
                elif kind == "noise":  # n bytes, the same for the same place, or the bytes given
                    rng = random.Random(at)
                    out = (argument if isinstance(argument, bytes) else
                           bytes(rng.randrange(256) for _ in range(argument or 16))) + out
                elif kind == "hold":
                    self.holds[self.head + len(self.queue)] = argument or 1.0
                elif kind == "cut":
                    proxy.cut_at = (self.name, at, now)
                    out = b""
            if proxy.cut_at is None:
                self.queue += out

    def due(self, now):
        """The bytes whose time on the line is over."""
        if not self.queue:
            return b""
        hold = self.holds.pop(self.head, None)
        if hold is not None:
            self.line_free = max(self.line_free, now) + hold
        n = int((now - self.line_free) * self.rate)
        if n <= 0:
            return b""
        n = min(n, len(self.queue))
        for position in self.holds:  # a hold waits for its byte
            if self.head < position < self.head + n:
                n = position - self.head
        out = bytes(self.queue[:n])
        del self.queue[:n]
        self.head += n
        self.line_free += n / self.rate
        return out


class SerialProxy:
    def __init__(self, board_path, baud=115200, bits_per_byte=10):
        self.board_path = board_path
        rate = baud / bits_per_byte if baud else 1e12
        self.dirs = {TO_BOARD: _Direction(TO_BOARD, rate), TO_HOST: _Direction(TO_HOST, rate)}
        self.master, slave = os.openpty()
        _raw(slave)
        self.path = os.ttyname(slave)
        os.close(slave)  # the pty stays while the master is open
        self._master_idle_until = 0.0  # no sender held the slave at the last read
        self.board = os.open(board_path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        _raw(self.board)
        termios.tcflush(self.board, termios.TCIOFLUSH)
        os.set_blocking(self.master, False)
        self.cut_at = None
        self._stop = False
        self._thread = None
        self.lock = threading.Lock()

    def fault(self, direction, position, kind, argument=None, every=None):
        self.dirs[direction].faults.append((kind, position, argument, every))

    def reset(self):
        """A fresh line: no faults, counts from 0, nothing queued, and nothing
        left unread on either side from before."""
        with self.lock:
            termios.tcflush(self.board, termios.TCIFLUSH)
            slave = os.open(self.path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
            try:
                termios.tcflush(slave, termios.TCIFLUSH)
            finally:
                os.close(slave)
            for name, d in self.dirs.items():
                self.dirs[name] = _Direction(name, d.rate)
            self.cut_at = None

    def start(self):
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()
        return self

    def stop(self):
        self._stop = True
        if self._thread:
            self._thread.join(5)
        for fd in (self.master, self.board):
            try:
                os.close(fd)
            except OSError:
                pass

    def stream(self, direction):
        return bytes(self.dirs[direction].stream)

    def stats(self, direction):
        d = self.dirs[direction]
        return d.first, d.last, d.taken, d.passed

    def _run(self):
        sources = {self.master: TO_BOARD, self.board: TO_HOST}
        sinks = {TO_BOARD: self.board, TO_HOST: self.master}
        while not self._stop:
            # Wake often enough that a byte leaves within a byte's time or so.
            # A master without a sender reads as ready with EIO: it is left
            # out for a while rather than read in a spin.
            watched = [fd for fd in sources if fd != self.master or time.monotonic() >= self._master_idle_until]
            ready, _, _ = select.select(watched, [], [], 0.0005)
            now = time.monotonic()
            with self.lock:
                for fd in ready:
                    try:
                        data = os.read(fd, 4096)
                    except BlockingIOError:
                        data = b""
                    except OSError as error:
                        data = b""
                        if fd == self.master and error.errno == errno.EIO:
                            self._master_idle_until = now + 0.003
                    if data:
                        self.dirs[sources[fd]].take(data, now, self)
                for name, d in self.dirs.items():
                    out = d.due(now)
                    if not out:
                        continue
                    try:
                        os.write(sinks[name], out)
                    except OSError:
                        pass  # a full pty with nobody reading: lost, as on a wire
                    d.passed += len(out)
                    d.last = now
            if not ready:
                time.sleep(0.0005)
