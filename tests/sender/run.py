#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Black-box tests of fwSealsend against a fake bootloader (fake_board.py) on
a pseudo-terminal: natively as a tty path, under Wine as a COM port that
leads to it. Upgrades of several layouts, a chunk asked again, the board's
refusal and wrong last word, silence, bad inputs, and the progress bar; then
the boards and ports of adverse.py, and the port's options of port_options.py.
--only NAME runs one group of any of them."""
import argparse
import os
import subprocess
import sys
import tempfile
import zlib
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent))
import model  # noqa: E402
import wine  # noqa: E402
import adverse  # noqa: E402
import port_options  # noqa: E402
from expect import expect, failures  # noqa: E402
from fake_board import FakeBoard  # noqa: E402


class Sender:
    def __init__(self, exe, platform, folder):
        self.platform = platform
        self.command = wine.command_prefix(platform) + [os.path.abspath(exe)]
        self.folder = folder
        self.links = []

    def port(self, board):
        """The name the program opens for the board's line."""
        if self.platform != "win32":
            return board.path
        name, link = wine.com_port(board.path, range(40, 256))
        self.links.append(link)
        return name

    def release(self):
        for link in self.links:
            link.unlink(missing_ok=True)
        self.links = []

    def run(self, *args, stderr=subprocess.PIPE, timeout=120):
        proc = subprocess.run(self.command + list(args), cwd=self.folder, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=stderr, timeout=timeout)
        err = proc.stderr.decode("utf-8", "replace") if proc.stderr is not None else ""
        return proc.returncode, proc.stdout.decode("utf-8", "replace").replace("\r\n", "\n"), err

    def send(self, mode, *args, **kwargs):
        """A run against a fresh board; its status, output, and the board."""
        board = FakeBoard(mode)
        board.start()
        try:
            result = self.run(*(list(args[:-1]) + [self.port(board), args[-1]]), **kwargs)
        finally:
            self.release()
            board.close()
        return result + (board,)


def upgrades(sender, folder):
    """Each layout is found from the file, sent exactly as asked, and installed."""
    for length, method, order, block in ((5000, "crc32", "little", 1024), (3000, "sum32", "big", 0),
                                         (300, "crc32", "big", 1), (4100, "sum32", "little", 4096)):
        image = model.image_bytes(length, seed=length)
        data = model.upgrade_file(image, method, order, block)
        name = "app%d.bin" % length
        (folder / name).write_bytes(data)
        what = "%s %s B=%d L=%d" % (method, order, block, length)
        for given in ([], ["-s", str(block), "-t", method, "-e", order]):
            status, out, err, board = sender.send("normal", *given, name)
            # The board's state too, to tell a starved or dead board from a deaf sender.
            expect(status == 0, what + " %s: status %d, %s (the board heard %r, %s)" % (
                given, status, err, bytes(board.heard[:40]), "done" if board.done.is_set() else "running"))
            tag = data[-4:].hex()
            note = ("matches the file's tag [%s]" % tag if method == "crc32" else
                    "the image's CRC-32; the file's tag [%s] is its sum32" % tag)
            expect(out == "INSTALLED %d %08x ticks 42 (%s)\n" % (length, zlib.crc32(image), note),
                   what + ": " + out)
            expect(err == "", what + ": nothing on standard error but a terminal: " + err)
            expect(bytes(board.received) == data, what + ": the board got the file")
            expect(board.unasked == b"", what + ": nothing unasked: %r" % bytes(board.unasked[:40]))
            expect(board.header == b"FWSL" + bytes([method == "crc32", order == "big", 0, 0])
                   + block.to_bytes(4, "little") + len(data).to_bytes(4, "little"), what + " header")


def board_answers(sender, folder):
    """The board's other answers: its status, and its own words."""
    image = model.image_bytes(3000, seed=3)
    (folder / "app.bin").write_bytes(model.upgrade_file(image, "crc32", "little", 1024))
    for mode, status, says in (("ask-again", 0, "INSTALLED 3000"),
                               ("reject-trailer", 1, "REJECTED trailer"),
                               ("wrong-crc", 2, "installed other bytes: INSTALLED 3000"),
                               ("silent", 2, "no WAIT from the bootloader in 1 s")):
        # A short wait only where no board answers, since a busy machine may
        # be slow to run the fake board.
        got, out, err, board = sender.send(mode, "--wait", "1" if mode == "silent" else "20", "app.bin")
        expect(got == status and says in out + err, "%s: status %d, %s%s" % (mode, got, out, err))
        expect(board.unasked == b"", mode + ": nothing unasked")
        if mode == "ask-again":
            expect(board.tries == 4, "ask-again: the chunk was sent again: %d tries" % board.tries)


def bad_inputs(sender, folder):
    (folder / "app.bin").write_bytes(model.upgrade_file(model.image_bytes(100), "crc32", "big", 0))
    (folder / "noise.bin").write_bytes(model.image_bytes(100, seed=9))
    board = FakeBoard("silent")
    board.start()
    port = sender.port(board)
    missing = "COM255" if sender.platform == "win32" else str(folder / "no-such-tty")
    not_tty = "NUL" if sender.platform == "win32" else os.devnull
    try:
        for args, says in (([missing, "app.bin"], missing + ": "),
                           ([not_tty, "app.bin"], not_tty + ": not a serial port"),
                           ([port, "noise.bin"], "noise.bin: "),
                           ([port, "absent.bin"], "absent.bin: "),
                           # A name from outside reaches the terminal escaped.
                           ([port, "x\x1b[2Jy.bin"], "x\\x1b[2Jy.bin: "),
                           (["-t", "md5", port, "app.bin"], "--type"),
                           (["-s", "x", port, "app.bin"], "x"),
                           ([port], "FILE"),
                           (["-s", "0", "-t", "sum32", "-e", "big", port, "app.bin"],
                            "app.bin: ")):
            status, out, err = sender.run("--wait", "0", *args)
            expect(status == 2 and says in err and out == "", "%s: status %d, %s" % (args, status, err))
    finally:
        sender.release()
        board.close()


def progress_bar(sender, folder):
    """A terminal on standard error gets the bar, and a line end after it."""
    (folder / "app.bin").write_bytes(model.upgrade_file(model.image_bytes(5000), "crc32", "big", 512))
    terminal, side = os.openpty()
    try:
        status, out, _, _ = sender.send("normal", "app.bin", stderr=side)
        os.close(side)
        shown = b""
        while True:
            try:
                piece = os.read(terminal, 65536)
            except OSError:
                break
            if not piece:
                break
            shown += piece
    finally:
        os.close(terminal)
    # The rate and the time left only once there is a rate to tell.
    lines = shown.replace(b"\r\n", b"\r").split(b"\r")
    expect(status == 0 and b"] 100% 5044/5044 bytes" in shown and shown.endswith(b"  \r\n") and
           all(b"?" not in line and (b"KiB/s" in line) == (b"left" in line) for line in lines),
           "progress bar: status %d, %r" % (status, shown[-80:]))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", required=True)
    parser.add_argument("--platform", default="native")
    parser.add_argument("--only", action="append", help="a group to run (again for more); all by default")
    args = parser.parse_args()
    groups = [upgrades, board_answers, bad_inputs]
    # Wine gives a program started from a Unix terminal a console of its own.
    if args.platform != "win32":
        groups.append(progress_bar)
    groups += adverse.CASES + port_options.CASES
    unknown = set(args.only or []) - {group.__name__ for group in groups}
    if unknown:
        parser.error("no such group: " + ", ".join(sorted(unknown)))
    with tempfile.TemporaryDirectory() as temp:
        folder = Path(temp)
        sender = Sender(args.exe, args.platform, folder)
        for group in groups:
            if not args.only or group.__name__ in args.only:
                group(sender, folder)
    if failures:
        print("%d failures" % len(failures))
        return 1
    print("all passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
