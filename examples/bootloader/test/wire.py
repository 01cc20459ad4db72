#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""fwSealsend against the reference bootloader on QEMU through a serial line
at 115,200 baud (tests/support/serial_proxy.py): faults on the wire, a dead
line, a board that never answers, Ctrl-C, two senders on one port, and the
rate of a 60 KiB upgrade beside the line time of its bytes.
Usage: wire.py --sender FWSEALSEND [--platform native|win32] [--rate-only N]
Exit status 77 when arm-none-eabi-gcc or qemu-system-arm is missing."""
import argparse
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import harness  # noqa: E402
import send  # noqa: E402
from harness import ROOT, expect, failures  # noqa: E402

sys.path.insert(0, str(ROOT / "tests" / "support"))
import serial_proxy  # noqa: E402
from serial_proxy import TO_BOARD, TO_HOST  # noqa: E402

sys.path.insert(0, str(ROOT / "tests"))
import model  # noqa: E402

RATE = 11520.0  # bytes per second each way at 115,200 baud 8N1
CHUNK = 1024


class Line:
    """The proxy's pty, for this script's own look at what the board says."""
    open = send.PtyBoard.open
    close_line = send.PtyBoard.close_line
    wait_for = send.PtyBoard.wait_for

    def __init__(self, path):
        self.path, self.fd = path, None


class ComSender(send.Sender):
    """Under Wine the port is COM12, mapped to the proxy's pty."""

    def port(self, board):
        if self.platform != "win32":
            return board.path
        link = Path(os.environ["WINEPREFIX"]) / "dosdevices" / "com12"
        link.unlink(missing_ok=True)
        os.symlink(board.path, link)
        self.link = link
        return "COM12"


TIMED = False


def run(sender, board, proxy, file, *options, during=None, timeout=60, reset=True):
    """One install from a reset; status, stdout, stderr, the time from the
    sender's first byte to its exit, and that exit's time."""
    if reset:
        # A board with an image listens only after a reset. It is held until
        # then, so that nothing it says before the reset (such as the WAIT
        # after the last install) reaches this sender.
        board.command("stop")
    proxy.reset()
    if during:
        during(proxy)
    proc = sender.start(Line(proxy.path), file, "--wait", "20", *options)
    if reset:
        expect(send.opened_by_another(proxy.path), "the sender never opened its port")
        board.command("system_reset")
        board.command("cont")
    deadline = time.monotonic() + timeout
    while proc.poll() is None and time.monotonic() < deadline:
        time.sleep(0.002)
    end = time.monotonic()
    status, out, err = sender.finish(proc, timeout=5)
    first = proxy.stats(TO_BOARD)[0]
    return status, out, err, (end - first) if first else None, end


def old_image_stays(board, proxy, version, refusal=None):
    """The board refuses what it got (if refusal), and boots the image it had
    after a reset."""
    line = Line(proxy.path)
    line.open()
    said = []
    try:
        if refusal:
            said.append(line.wait_for(refusal, 60))
        board.command("system_reset")
        buffer, deadline = b"", time.time() + 60
        while time.time() < deadline and not re.search(rb"APP[^\n]*\n", buffer):
            ready, _, _ = select.select([line.fd], [], [], 0.5)
            if ready:
                buffer += os.read(line.fd, 4096)
        lines = [x.strip() for x in buffer.decode("ascii", "replace").splitlines()]
    finally:
        line.close_line()
    boots = [x for x in lines if x.startswith("BOOT")]
    ok = (not refusal or said[0] is not None) and boots and ("APP v%d" % version) in lines
    return ok, said + lines


def faults(sender, board, proxy, small, version):
    """Each fault costs at most one chunk's line time and 150 ms."""
    data = small.read_bytes()
    cleans = []
    for _ in range(3):
        status, out, err, took, _ = run(sender, board, proxy, small)
        expect(status == 0, "clean: %d %r" % (status, err))
        cleans.append(took)
    clean = sorted(cleans)[1]
    # A failed try: the board's 50 ms time-out and 50 ms of quiet, the chunk
    # again, and the board's own work on it at 16 MHz (-icount shift=6).
    limit = clean + (CHUNK + 10) / RATE + 0.15
    head = 17  # 'U' and the header
    last = len(proxy.stream(TO_BOARD))
    expect(last == head + len(data) + 10 * ((len(data) + CHUNK - 1) // CHUNK), "the stream: %d bytes" % last)
    answers = proxy.stream(TO_HOST)
    first_next, middle_next = answers.find(b"NEXT 0 "), answers.find(b"NEXT %d " % (2 * CHUNK))
    # Toward the board, in the first frame, the middle and the last one;
    # toward the host, in the first NEXT and a middle one.
    places = [(TO_BOARD, "start", head + 3), (TO_BOARD, "middle", head + 2 * (CHUNK + 10) + 500),
              (TO_BOARD, "end", last - 3)]
    places += [(TO_HOST, "start", first_next + 5)]
    places += [(TO_HOST, "middle", middle_next + k) for k in (0, 7)]
    cases = [("%s %s (byte %d) toward %s" % (kind, where, at, "the board" if direction == TO_BOARD else "the host"),
              [(direction, at, kind, argument)])
             for direction, where, at in places
             for kind, argument in (("drop", None), ("flip", None), ("double", None), ("noise", 16),
                                    ("noise", b"\x07\n\xfe"))]
    # The rest of a spoiled frame pauses for less than the board waits inside
    # a frame: the board drops all of it before it asks again.
    cases.append(("double start (byte %d), 30 ms pause in the rest" % (head + 3),
                  [(TO_BOARD, head + 3, "double", None), (TO_BOARD, head + 500, "hold", 0.03)]))
    for what, line_faults in cases:
        status, out, err, took, _ = run(
            sender, board, proxy, small, during=lambda p: [p.fault(*fault) for fault in line_faults])
        # What it costs in time is the benchmark's to show (--timed); a
        # test on a loaded machine judges what was sent: one chunk more at most.
        sent = len(proxy.stream(TO_BOARD))
        expect(status == 0 and took is not None and (took <= limit or not TIMED) and
               sent <= last + CHUNK + 10 + 32,
               "%s: status %d in %.3f s (clean %.3f s, limit %.3f s), %d bytes sent (clean %d) %r" % (
                   what, status, took or -1, clean, limit, sent, last, err))
        print("%-48s %.3f s (clean %.3f s, +%.0f ms)" % (what, took, clean, (took - clean) * 1000))
    # Every try of the second chunk damaged: the sender gives up, the board keeps its image.
    status, out, err, _, _ = run(sender, board, proxy, small,
                                 during=lambda p: p.fault(TO_BOARD, head + CHUNK + 10 + 100, "flip", every=300))
    expect(status == 2 and "3 tries" in err and "chunk 2 at offset 1024" in err,
           "3 failed tries: %d %r" % (status, err))
    ok, lines = old_image_stays(board, proxy, version)
    expect(ok, "after 3 failed tries: %r" % (lines,))


def dead_line(sender, board, proxy, small, big, version):
    """A cut line is told within 5 s of the last answer, with the offset."""
    data_end = 17 + len(small.read_bytes())
    for direction, at in ((TO_BOARD, 5), (TO_BOARD, data_end // 2), (TO_BOARD, data_end), (TO_HOST, 60),
                          (TO_HOST, 80)):
        status, out, err, _, end = run(sender, board, proxy, small,
                                       during=lambda p: p.fault(direction, at, "cut"))
        last_answer = proxy.stats(TO_HOST)[1]
        quiet = end - last_answer if last_answer else None
        expect(status == 2 and quiet is not None and (quiet <= 5 or not TIMED) and "stopped answering" in err and
               "stopped at offset" in err,
               "cut %s at %d: %d after %s s %r" % (direction, at, status, quiet, err))
        print("cut %s at byte %d: exit %d %.2f s after the last answer: %s" % (
            direction, at, status, quiet or -1, err.strip().splitlines()[-1] if err.strip() else ""))
        proxy.reset()
        ok, lines = old_image_stays(board, proxy, version)
        expect(ok, "after a cut: %r" % (lines,))

    # A board that never answers: exit 2 after --wait.
    proxy.reset()
    board.command("stop")
    start = time.monotonic()
    status, out, err = sender.finish(sender.start(Line(proxy.path), small, "--wait", "2"), timeout=60)
    took = time.monotonic() - start
    board.command("cont")
    expect(status == 2 and "waiting for WAIT" in err and (took < 10 or not TIMED),
           "no answer: %d in %.1f s %r" % (status, took, err))

    # Ctrl-C mid-stream: a non-zero exit; the board refuses the rest and keeps its image.
    if sender.platform != "win32":  # Wine gives no console to take a SIGINT from
        proxy.reset()
        proc = subprocess.Popen(sender.command + ["--wait", "20", proxy.path, str(big)], cwd=big.parent,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
        expect(send.opened_by_another(proxy.path), "the sender never opened its port")
        board.command("system_reset")
        deadline = time.monotonic() + 20
        while proxy.stats(TO_BOARD)[2] < 17 + 2 * CHUNK and time.monotonic() < deadline:
            time.sleep(0.005)
        proc.send_signal(signal.SIGINT)
        status, out, err = sender.finish(proc, timeout=10)
        expect(status != 0, "Ctrl-C: %d" % status)
        ok, lines = old_image_stays(board, proxy, version, "REJECTED stream")
        expect(ok, "after Ctrl-C: %r" % (lines,))


def two_senders(sender, board, proxy, small):
    """The port in use is busy, not missing."""
    proxy.reset()
    board.command("stop")
    # The first holds the port for 30 s, however long the second takes to start.
    first = sender.start(Line(proxy.path), small, "--wait", "30")
    expect(send.opened_by_another(proxy.path), "the first sender never opened its port")
    second = send.Sender.__new__(type(sender))
    second.__dict__.update(sender.__dict__)
    second.link = None
    proc = subprocess.Popen(second.command + ["--wait", "1", sender.port(Line(proxy.path)) if sender.platform == "win32"
                                              else proxy.path, str(small)],
                            cwd=small.parent, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    out, err = proc.communicate(timeout=60)
    err = err.decode(errors="replace")
    expect(proc.returncode == 2 and "busy" in err, "a second sender: %d %r" % (proc.returncode, err))
    sender.finish(first, timeout=90)
    board.command("cont")


def rate(sender, board, proxy, big, runs):
    """From the sender's first byte to its exit, beside the file's line time."""
    size = len(big.read_bytes())
    line_time = size / RATE
    ratios = []
    for _ in range(runs):
        status, out, err, took, _ = run(sender, board, proxy, big, "-s", "1024", "-t", "crc32", "-e", "little")
        expect(status == 0 and out.startswith("INSTALLED"), "60 KiB: %d %r" % (status, err))
        ratios.append(took / line_time)
        print("60 KiB upgrade (%d bytes) at 115,200 baud, %s: %.3f s, line time %.3f s, %.3fx" % (
            size, sender.platform, took, line_time, took / line_time))
    return ratios


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sender", required=True)
    parser.add_argument("--platform", default="native")
    parser.add_argument("--rate-only", type=int, default=0, help="only N runs of the 60 KiB upgrade")
    parser.add_argument("--timed", action="store_true",
                        help="hold the figures to their bounds (a benchmark, on a quiet machine)")
    args = parser.parse_args()
    global TIMED
    TIMED = args.timed or bool(args.rate_only)
    harness.end_on_sigterm()
    if not shutil.which("arm-none-eabi-gcc") or not shutil.which("qemu-system-arm"):
        print("arm-none-eabi-gcc or qemu-system-arm is missing: skipped")
        return 77
    sender = ComSender(args.sender, args.platform)
    with tempfile.TemporaryDirectory(prefix="fwseal-wire-") as temp:
        temp = Path(temp)
        harness.build(temp / "build")
        images = harness.test_images(temp / "build")
        v2 = images["v2"][0]
        # 61,196 image bytes in crc32 blocks of 1024: a file of 60 KiB.
        big_image = v2 + model.image_bytes(61196 - len(v2), seed=60)
        big = send.sealed(temp, "big.bin.crc32", big_image, "crc32", "little", 1024)
        assert len(big.read_bytes()) == 60 * 1024
        small = send.sealed(temp, "small.bin.crc32", images["v1 4 KiB"][0], "crc32", "little", 1024)
        board = send.PtyBoard(temp / "build" / "bootloader", temp)
        proxy = serial_proxy.SerialProxy(board.path, baud=115200).start()
        try:
            # A fresh board says WAIT every 2 s until it has an image.
            status, out, err, _, _ = run(sender, board, proxy, small, reset=False)
            expect(status == 0, "a fresh board: %d %r" % (status, err))
            ratios = rate(sender, board, proxy, big, args.rate_only or 1)
            expect(max(ratios) <= 1.08 or not TIMED, "60 KiB: %r times the line time" % ratios)
            if not args.rate_only:
                status, out, err, _, _ = run(sender, board, proxy, small)
                expect(status == 0, "the small image: %d %r" % (status, err))
                faults(sender, board, proxy, small, 1)
                dead_line(sender, board, proxy, small, big, 1)
                two_senders(sender, board, proxy, small)
        finally:
            proxy.stop()
            board.close()
    print("%d failures" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
