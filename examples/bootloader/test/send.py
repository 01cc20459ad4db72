#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""fwSealsend against the reference bootloader on QEMU's micro:bit, through
QEMU's pseudo-terminal: natively, or under Wine with a COM port mapped to it.
A fresh board, a board reset after the sender started, a refusal, a board
that does not answer, and a 64 KiB upgrade; with --timed, the time of that
upgrade beside the time that the same pty takes for the raw bytes.
Usage: send.py --sender FWSEALSEND [--platform native|win32] [--timed]
Exit status 77 when arm-none-eabi-gcc or qemu-system-arm is missing."""
import argparse
import os
import re
import select
import shutil
import subprocess
import sys
import tempfile
import termios
import time
import tty
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import harness  # noqa: E402
from harness import ROOT, expect, failures  # noqa: E402

sys.path.insert(0, str(ROOT / "tests"))
import model  # noqa: E402
import wine  # noqa: E402


class PtyBoard:
    """QEMU with its UART on a pseudo-terminal and its monitor on a socket."""

    def __init__(self, elf, folder):
        self.folder = folder
        monitor = folder / "monitor"
        monitor.unlink(missing_ok=True)
        self.qemu = subprocess.Popen(harness.qemu_command(elf, "pty", monitor),
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     preexec_fn=harness.die_with_parent)
        self.path = None
        deadline = time.time() + 30
        while self.path is None and time.time() < deadline:
            line = self.qemu.stdout.readline().decode(errors="replace")
            found = re.search(r"(/dev/pts/\d+)", line)
            if found:
                self.path = found.group(1)
        if self.path is None:
            raise RuntimeError("QEMU gave no pseudo-terminal")
        self.monitor = harness.Monitor(monitor)
        self.fd = None

    def command(self, text):
        self.monitor.command(text)

    def open(self):
        """The line, for this script's own reads and writes."""
        self.fd = os.open(self.path, os.O_RDWR | os.O_NOCTTY)
        self.buffer = b""
        tty.setraw(self.fd)
        termios.tcflush(self.fd, termios.TCIOFLUSH)

    def close_line(self):
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None

    def wait_for(self, prefix, timeout):
        """Lines read until one starts with prefix; that line, or None. What
        came after it in the same read stays for the next call."""
        deadline = time.time() + timeout
        while True:
            while b"\n" in self.buffer:
                line, self.buffer = self.buffer.split(b"\n", 1)
                text = line.decode("ascii", "replace").strip()
                if text.startswith(prefix):
                    return text
            left = deadline - time.time()
            if left <= 0:
                return None
            ready, _, _ = select.select([self.fd], [], [], left)
            if ready:
                self.buffer += os.read(self.fd, 4096)

    def close(self):
        self.close_line()
        self.qemu.kill()
        self.qemu.wait()


class Sender:
    def __init__(self, exe, platform):
        self.platform = platform
        self.command = wine.command_prefix(platform) + [os.path.abspath(exe)]
        self.link = None

    def port(self, board):
        if self.platform != "win32":
            return board.path
        name, self.link = wine.com_port(board.path, range(20, 40))
        return name

    def start(self, board, file, *options):
        return subprocess.Popen(self.command + list(options) + [self.port(board), str(file)],
                                cwd=file.parent, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def finish(self, proc, timeout=120):
        try:
            out, err = proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            out, err = proc.communicate()
        if self.link:
            self.link.unlink(missing_ok=True)
            self.link = None
        return proc.returncode, out.decode(errors="replace"), err.decode(errors="replace")


def opened_by_another(path, timeout=60):
    """Waits until some process (the sender, or Wine's process for it) holds
    the pty open, so that a reset after it cannot come too early."""
    deadline, mine = time.time() + timeout, str(os.getpid())
    while time.time() < deadline:
        for pid in os.listdir("/proc"):
            if not pid.isdigit() or pid == mine:
                continue  # this script's own ends of the line
            try:
                fds = os.listdir("/proc/%s/fd" % pid)
            except OSError:
                continue  # it ended while this looked
            for fd in fds:
                try:
                    if os.readlink("/proc/%s/fd/%s" % (pid, fd)) == path:
                        time.sleep(0.3)  # its settings and flush come just after the open
                        return True
                except OSError:
                    pass
        time.sleep(0.1)
    return False


def reset_when_listening(board):
    expect(opened_by_another(board.path), "the sender never opened the port")
    board.command("system_reset")


def sealed(folder, name, image, method, order, block):
    path = folder / name
    path.write_bytes(model.upgrade_file(image, method, order, block))
    return path


def booted(board, version):
    """After the sender let go of the line: the board boots that version
    after a reset, seen from the line held before it (so that no line of the
    board's can pass before this script listens)."""
    board.open()
    try:
        board.command("system_reset")
        boot = board.wait_for("BOOT", 60)
        app = board.wait_for("APP", 30)
    finally:
        board.close_line()
    return boot is not None and app == "APP v%d" % version, (boot, app)


def raw_time(board, data):
    """The time the pty takes for the bytes, into a board that drops them
    while it waits (without a 'U' among them, which would start an upgrade).
    The end is known when a request after them is refused: the refusal comes
    after 0.2 s of quiet, which is taken off."""
    raw = data.replace(b"U", b"V")
    board.open()
    try:
        board.wait_for("WAIT", 10)
        start = time.time()
        os.write(board.fd, raw)  # a pty takes all of it; QEMU reads as the board does
        os.write(board.fd, b"UFWSX")
        reply = board.wait_for("REJECTED", 60)
        elapsed = time.time() - start - 0.2
    finally:
        board.close_line()
    expect(reply == "REJECTED header", "the raw bytes' end: %r" % reply)
    return elapsed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sender", required=True)
    parser.add_argument("--platform", default="native")
    parser.add_argument("--timed", action="store_true",
                        help="time 5 sends of 64 KiB beside 5 of the raw bytes (a benchmark, bench/sender_rate.py)")
    args = parser.parse_args()
    harness.end_on_sigterm()
    if not shutil.which("arm-none-eabi-gcc") or not shutil.which("qemu-system-arm"):
        print("arm-none-eabi-gcc or qemu-system-arm is missing: skipped")
        return 77
    sender = Sender(args.sender, args.platform)
    with tempfile.TemporaryDirectory(prefix="fwseal-send-") as temp:
        temp = Path(temp)
        harness.build(temp / "build")
        images = harness.test_images(temp / "build")
        board = PtyBoard(temp / "build" / "bootloader", temp)
        try:
            # The raw bytes first, while the board has no image and waits for ever.
            file = sealed(temp, "big.bin.crc32", images["v2 64 KiB"][0], "crc32", "little", 1024)
            data = file.read_bytes()
            raws = [raw_time(board, data) for _ in range(5 if args.timed else 0)]
            # A fresh board says WAIT every 2 s until it gets an image.
            v2 = sealed(temp, "v2.bin.crc32", images["v2"][0], "crc32", "big", 1024)
            status, out, err = sender.finish(sender.start(board, v2, "--wait", "20"))
            expect(status == 0 and out.startswith("INSTALLED %d " % len(images["v2"][0])),
                   "a fresh board: %d %r %r" % (status, out, err))
            ok, lines = booted(board, 2)
            expect(ok, "after the first install: %r" % (lines,))

            # Started first, then the board is reset, as a user would do it.
            v1 = sealed(temp, "v1.bin.sum32", images["v1 4 KiB"][0], "sum32", "little", 0)
            proc = sender.start(board, v1)
            reset_when_listening(board)
            status, out, err = sender.finish(proc)
            expect(status == 0 and out.startswith("INSTALLED 4096 "),
                   "after a reset: %d %r %r" % (status, out, err))
            ok, lines = booted(board, 1)
            expect(ok, "after the second install: %r" % (lines,))

            # The board's refusal, in its own words; the old image stays.
            bad = sealed(temp, "bad.bin.crc32", images["sp pc"][0], "crc32", "little", 1024)
            proc = sender.start(board, bad)
            reset_when_listening(board)
            status, out, err = sender.finish(proc)
            expect(status == 1 and "REJECTED image" in err, "a refusal: %d %r %r" % (status, out, err))
            ok, lines = booted(board, 1)
            expect(ok, "after the refusal: %r" % (lines,))

            # A board that does not answer.
            board.command("stop")
            status, out, err = sender.finish(sender.start(board, v2, "--wait", "2"), timeout=60)
            expect(status == 2 and err.strip() != "", "no answer: %d %r" % (status, err))
            board.command("cont")

            # 64 KiB through the pty; timed, the sender's whole run beside the raw bytes.
            sends = []
            for _ in range(5 if args.timed else 1):
                # From the reset, which the sender waits for, to its exit.
                proc = sender.start(board, file, "-s", "1024", "-t", "crc32", "-e", "little")
                expect(opened_by_another(board.path), "the sender never opened the port")
                start = time.time()
                board.command("system_reset")
                status, out, err = sender.finish(proc)
                sends.append(time.time() - start)
                expect(status == 0, "64 KiB: %d %r %r" % (status, out, err))
                # Booted, so that the next run does not catch this run's last WAIT.
                ok, lines = booted(board, 2)
                expect(ok, "after 64 KiB: %r" % (lines,))
            if args.timed:
                send, raw = sorted(sends)[2], sorted(raws)[2]
                print("64 KiB upgrade (%d bytes) through QEMU's pty, %s: fwSealsend %.2f s, raw bytes %.2f s, "
                      "%.2fx (medians of 5)" % (len(data), args.platform, send, raw, send / raw))
        finally:
            board.close()
    print("%d failures" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
