#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""The reference bootloader on QEMU's micro:bit (nRF51822, Cortex-M0): builds
it with the project's Cortex-M0 toolchain, seals the application's images with
fwSealcode, sends them over the emulated UART, resets the board, and judges
the flash, read through the QEMU monitor (memsave), and what the board boots.
Usage: harness.py --tool FWSEALCODE [--measure]
Exit status 77 when arm-none-eabi-gcc or qemu-system-arm is missing."""
import argparse
import ctypes
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import zlib
from pathlib import Path

HERE = Path(__file__).resolve().parent
EXAMPLE = HERE.parent
ROOT = EXAMPLE.parents[1]
sys.path.insert(0, str(ROOT / "tests"))
import model  # noqa: E402
import upgrade_protocol as protocol  # noqa: E402

APP_BASE, SLOT_SIZE = 0x8000, 0x10000
failures = []

# The board's time-outs count guest time: each instruction advances the clock
# by 2^6 ns, about the nRF51's own 16 MHz. A host too busy to run QEMU then
# slows the board's clock with its work, and no time-out sees a pause that
# the line did not have. (shift=0, one instruction a nanosecond, counts them.)
ICOUNT_SHIFT = 6


def die_with_parent():
    """For a child's preexec_fn: the child gets SIGKILL when this script ends,
    however it ends (a test killed at its time-out leaves no board running)."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


def end_on_sigterm():
    """SIGTERM (ctest's time-out) ends the script as an exception does, so
    that its boards are closed and its temporary folders go."""
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))


def qemu_command(elf, serial, monitor, shift=ICOUNT_SHIFT):
    """The emulated micro:bit: its UART on serial, its monitor on a socket."""
    return ["qemu-system-arm", "-M", "microbit", "-display", "none", "-kernel", str(elf),
            "-icount", "shift=%d,sleep=on" % shift, "-serial", serial,
            "-monitor", "unix:%s,server=on,wait=off" % monitor]


def expect(condition, what):
    if not condition:
        failures.append(what)
        print("FAIL:", what)


class Monitor:
    """QEMU's human monitor on a socket. A command is done when the monitor
    prompts again, however long a busy host takes to get there."""
    PROMPT = b"(qemu) "

    def __init__(self, path):
        self.socket = Board._connect(path)
        self._until_prompt()  # the banner

    def _until_prompt(self, timeout=120):
        seen, deadline = b"", time.monotonic() + timeout
        while not seen.endswith(self.PROMPT):
            left = deadline - time.monotonic()
            if left <= 0:
                raise RuntimeError("QEMU's monitor did not prompt in %d s" % timeout)
            self.socket.settimeout(left)
            data = self.socket.recv(65536)
            if not data:
                raise RuntimeError("QEMU's monitor closed")
            seen += data
        return seen

    def command(self, text):
        self.socket.sendall(text.encode() + b"\n")
        return self._until_prompt()


class Board:
    """One QEMU session: its flash lives as long as the session, across resets."""

    def __init__(self, elf, folder, shift=ICOUNT_SHIFT):
        self.folder = folder
        uart, monitor = folder / "uart", folder / "monitor"
        for path in (uart, monitor):
            path.unlink(missing_ok=True)
        command = qemu_command(elf, "unix:%s,server=on,wait=on" % uart, monitor, shift)
        self.qemu = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, preexec_fn=die_with_parent)
        self.uart = self._connect(uart)
        self.monitor = Monitor(monitor)
        self.buffer = b""

    @staticmethod
    def _connect(path):
        for _ in range(200):
            try:
                s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                s.connect(str(path))
                return s
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("QEMU did not open " + str(path))

    def line(self, timeout=30):
        deadline = time.time() + timeout
        while b"\n" not in self.buffer:
            left = deadline - time.time()
            if left <= 0:
                return None
            self.uart.settimeout(left)
            try:
                data = self.uart.recv(4096)
            except socket.timeout:
                return None
            if not data:
                return None
            self.buffer += data
        line, self.buffer = self.buffer.split(b"\n", 1)
        return line.decode("ascii", "replace").strip()

    def wait_for(self, prefix, timeout=30):
        """Lines up to the first that starts with prefix; that line, or None."""
        while True:
            line = self.line(timeout)
            if line is None or line.startswith(prefix):
                return line

    def command(self, text):
        self.monitor.command(text)

    def reset(self):
        self.command("system_reset")
        self.buffer = b""
        # A reset can cut a line short, so the banner may follow its start.
        while True:
            line = self.line(timeout=60)
            if line is None or line.endswith("fwSeal bootloader"):
                break
        expect(line is not None, "no banner after a reset")

    def app_slot(self):
        dump = self.folder / "slot.bin"
        dump.unlink(missing_ok=True)
        # memsave reads through the CPU, which sees the flash (pmemsave does not).
        self.command('memsave 0x%x 0x%x "%s"' % (APP_BASE, SLOT_SIZE, dump))
        for _ in range(50):
            if dump.exists() and dump.stat().st_size == SLOT_SIZE:
                return dump.read_bytes()
            time.sleep(0.1)
        return None

    def upgrade(self, data, method, order, block, length=None, prefix=protocol.REQUEST, header=None,
                stop_after=None, misbehave=None):
        """Asks for an upgrade, sends the header, then answers each NEXT with
        exactly that frame; the reply line. Called once the bootloader has
        started: the request waits in the UART until its WAIT, so no timing of
        this script's can miss that moment. misbehave(ask, frame) gives what
        to send instead of a frame; self.asks keeps the NEXT requests."""
        if header is None:
            header = protocol.header(method, order, block, len(data) if length is None else length)
        self.asks = []
        self.uart.sendall(prefix + header)
        reply = self.wait_for((protocol.READY, protocol.REJECTED))
        if reply is None or reply.startswith("REJECTED"):
            return reply
        chunk = int(reply.split()[1])
        while True:
            reply = self.wait_for((protocol.NEXT, protocol.INSTALLED, protocol.REJECTED))
            if reply is None or not reply.startswith("NEXT"):
                return reply
            offset, size = (int(field) for field in reply.split()[1:])
            # The board asks in order: the next chunk, or the same one again.
            previous = self.asks[-1] if self.asks else (0, 0)
            expect(0 < size <= chunk and offset + size <= len(data) and
                   offset in (previous[0], previous[0] + previous[1]),
                   "a NEXT out of order: %r after %r" % (reply, previous))
            self.asks.append((offset, size))
            frame = protocol.frame(data, offset, size)
            if stop_after is not None and offset + size > stop_after:
                self.uart.sendall(frame[:max(0, stop_after - offset)])
                return "stopped"
            sent = frame if misbehave is None else misbehave(len(self.asks), frame)
            # Never more in flight than was asked, unless a row means it.
            expect(misbehave is not None or len(sent) == protocol.frame_length(size), "more sent than asked")
            self.uart.sendall(sent)

    def boots_through_noise(self, header, gap, noise, refused):
        """Sends U and the header (a bad one if refused), then noise, a byte
        every gap seconds, until the board says BOOT: that line, or None if
        it did not in 120 s. The board's own time counts guest time, so the
        bound it keeps is the simulator's to show; this shows that it boots."""
        stop = threading.Event()

        def talk():
            self.uart.sendall(b"U" + (header[:4] + b"\x01\x00\x00\x00" + b"." * 8 if refused else header))
            while not stop.wait(gap):
                self.uart.sendall(noise)

        sender = threading.Thread(target=talk, daemon=True)
        sender.start()
        try:
            return self.wait_for(protocol.BOOT, timeout=120)
        finally:
            stop.set()
            sender.join()

    def boots(self):
        """After a reset: the BOOT line and the application's."""
        boot = self.wait_for(protocol.BOOT + " ", timeout=60)
        app = self.line(30)
        return boot, app

    def close(self):
        self.qemu.kill()
        self.qemu.wait()


def seal(tool, image, method, order, block, folder):
    path = folder / "app.bin"
    path.write_bytes(image)
    for old in folder.glob("app.bin.*"):
        old.unlink()
    result = subprocess.run([tool, "-n", "app.bin", "-t", method, "-e", order, "-s", str(block)],
                            cwd=folder, capture_output=True, text=True, check=True)
    tag = result.stdout.split()[-1]
    data = (folder / ("app.bin.%s[%s]" % (method, tag))).read_bytes()
    expect(data == model.upgrade_file(image, method, order, block), "fwSealcode's file is not the model's")
    return data


def build(folder):
    toolchain = ROOT / "examples" / "cmake-project" / "cortex-m0.cmake"
    for command in (["cmake", "-S", EXAMPLE, "-B", folder, "-G", "Ninja",
                     "-DCMAKE_TOOLCHAIN_FILE=%s" % toolchain],
                    ["cmake", "--build", folder]):
        result = subprocess.run([str(c) for c in command], capture_output=True, text=True)
        if result.returncode != 0:
            sys.exit("building the bootloader failed:\n" + result.stdout + result.stderr)


def frames(data, chunk=1024):
    """The whole file as frames, for a host that would not wait to be asked."""
    return b"".join(protocol.frame(data, at, len(data[at:at + chunk])) for at in range(0, len(data), chunk))


def header_of(data, method, order, block):
    return protocol.header(method, order, block, len(data))


def flip_bit(frame):
    return frame[:8] + bytes([frame[8] ^ 1]) + frame[9:]


# A host that misbehaves at the second NEXT (or from it on): the board must ask again.
MISBEHAVE = {
    "extra": lambda ask, frame: frame + b"\x55" * 7 if ask == 2 else frame,
    "offset": lambda ask, frame: (int.from_bytes(frame[:4], "little") + 4).to_bytes(4, "little") + frame[4:]
    if ask == 2 else frame,
    "crc": lambda ask, frame: flip_bit(frame) if ask == 2 else frame,
    "double": lambda ask, frame: frame + frame if ask == 2 else frame,
    "always": lambda ask, frame: flip_bit(frame) if ask >= 2 else frame,
}


def cases(board, tool, images, folder):
    """The table: each row sends something, then the board is reset and must
    boot the image it should, with the slot's bytes exactly that image's."""
    rows = [
        # what, image, method, order, block, damage, the reply it must start with
        ("v1, crc32 big in blocks of 1024", "v1", "crc32", "big", 1024, None, "INSTALLED"),
        ("v2, sum32 little in blocks of 100 (not a divisor of the page)", "v2", "sum32", "little", 100, None,
         "INSTALLED"),
        ("v1, crc32 little in blocks of 2048 (more than a page)", "v1", "crc32", "little", 2048, None, "INSTALLED"),
        ("v2, crc32 big whole", "v2", "crc32", "big", 0, None, "INSTALLED"),
        ("v1, sum32 big in blocks of 7", "v1", "sum32", "big", 7, None, "INSTALLED"),
        ("a bit flipped in a block", "v2", "crc32", "big", 256, ("flip", 300), "REJECTED"),
        ("a bit flipped in a block checksum", "v2", "crc32", "big", 256, ("flip", 257), "REJECTED"),
        ("a bit flipped in the trailer", "v2", "crc32", "big", 256, ("flip", -2), "REJECTED"),
        ("a bit flipped in a whole image", "v2", "sum32", "little", 0, ("flip", 10), "REJECTED"),
        ("a file cut short", "v2", "crc32", "little", 512, ("cut", 600), "REJECTED"),
        ("a file with extra bytes", "v2", "crc32", "little", 512, ("extra", 9), "REJECTED"),
        ("a wrong block size", "v2", "crc32", "little", 512, ("block", 256), "REJECTED"),
        ("a stream that stops mid-way, then a reset", "v2", "crc32", "little", 512, ("stop", 700), "stopped"),
        ("a second valid upgrade after a failed one", "v2", "crc32", "little", 512, None, "INSTALLED"),
        ("an empty image (a file of 4 bytes)", "empty", "crc32", "little", 0, None, "REJECTED parameters"),
        ("an image of 1 byte (5)", "one byte", "crc32", "little", 0, None, "REJECTED parameters"),
        ("SP 0xfffffff0, PC 0xdeadbeef", "sp pc", "crc32", "little", 1024, None, "REJECTED image"),
        ("an image of 0xFF", "erased", "crc32", "little", 1024, None, "REJECTED image"),
        ("PC without the Thumb bit", "even pc", "crc32", "little", 256, None, "REJECTED image"),
        ("PC in RAM", "ram pc", "crc32", "little", 1024, None, "REJECTED image"),
        ("PC at the bootloader's own reset", "boot pc", "crc32", "little", 0, None, "REJECTED image"),
        ("method 2", "v1", "crc32", "little", 1024, ("header", 4, b"\x02"), "REJECTED header"),
        ("method 255", "v1", "crc32", "little", 1024, ("header", 4, b"\xff"), "REJECTED header"),
        ("order 255", "v1", "crc32", "little", 1024, ("header", 5, b"\xff"), "REJECTED header"),
        ("reserved bytes ff ff", "v1", "crc32", "little", 1024, ("header", 6, b"\xff\xff"), "REJECTED header"),
        ("a time-out on the method byte", "v1", "crc32", "little", 1024, ("timeout", 4), "REJECTED header"),
        ("refused at its header, the body U, a header, the file", "v1", "crc32", "little", 1024, ("body", "raw"),
         "REJECTED header"),
        ("the same, the body U, a header, its frames", "v1", "crc32", "little", 1024, ("body", "frames"),
         "REJECTED header"),
        ("UU, then a header", "v1", "crc32", "little", 1024, ("prefix", b"UU"), "INSTALLED"),
        ("64 KiB in blocks of 16 (more than SLOT_SIZE / 8 of checksums)", "v2 64 KiB", "crc32", "little", 16,
         None, "INSTALLED"),
        ("a host that sends 7 bytes more than asked", "v1 4 KiB", "crc32", "little", 1024, ("host", "extra"),
         "INSTALLED"),
        ("a frame at a wrong offset", "v2 4 KiB", "sum32", "big", 512, ("host", "offset"), "INSTALLED"),
        ("a frame with a bad CRC", "v1 4 KiB", "crc32", "big", 0, ("host", "crc"), "INSTALLED"),
        ("a frame sent twice", "v2 4 KiB", "crc32", "little", 100, ("host", "double"), "INSTALLED"),
        ("3 failed tries of one chunk", "v1 4 KiB", "crc32", "little", 1024, ("host", "always"),
         "REJECTED stream"),
        ("block size 0xfffffffc (block + 4 is 0)", "v1", "crc32", "little", 1024,
         ("header", 8, b"\xfc\xff\xff\xff"), "REJECTED parameters"),
        # A line that is never quiet: the board boots its image while it goes on.
        ("a byte every 45 ms after a request and a header", "v1", "crc32", "little", 1024,
         ("noise", 0.045, b"."), "BOOT"),
        ("a byte every 190 ms after a refused header", "v1", "crc32", "little", 1024,
         ("noise", 0.19, b"."), "BOOT"),
        ("noise with U in it every 2 ms", "v1", "crc32", "little", 1024,
         ("noise", 0.002, b"U\x00\xa5Z\xff\x12UU\x80~"), "BOOT"),
    ]
    running = None
    for what, name, method, order, block, damage, reply_starts in rows:
        before = board.app_slot()
        if running is not None:
            board.reset()  # the application runs; the bootloader listens after a reset
        image, _ = images[name]
        if len(image) < 8:  # fwSealcode seals no such image; the model does
            data = bytearray(model.upgrade_file(image, method, order, block))
        else:
            data = bytearray(seal(tool, image, method, order, block, folder))
        header, prefix, stop, misbehave = header_of(data, method, order, block), b"U", None, None
        kind, at = (damage or (None, None))[:2]
        if kind == "flip":
            data[at] ^= 0x10
        elif kind == "cut":
            data = data[:at]
            header = header_of(data, method, order, block)
        elif kind == "extra":
            data += b"\x55" * at
            header = header_of(data, method, order, block)
        elif kind == "block":
            header = header_of(data, method, order, at)
        elif kind == "stop":
            stop = at
        elif kind == "header":
            header = header[:at] + damage[2] + header[at + len(damage[2]):]
        elif kind == "timeout":
            header = header[:at]
        elif kind == "body":
            body = bytes(data) if at == "raw" else frames(bytes(data))
            header = header[:4] + b"\x02" + header[5:] + b"U" + header + body
        elif kind == "prefix":
            prefix = at
        elif kind == "host":
            misbehave = MISBEHAVE[at]
        start = time.time()
        if kind == "noise":
            reply = board.boots_through_noise(header if damage[2] == b"." else b"", at, damage[2],
                                              refused=at > 0.1)
        else:
            reply = board.upgrade(bytes(data), method, order, block, prefix=prefix, header=header,
                                  stop_after=stop, misbehave=misbehave)
        took = time.time() - start
        installed = reply_starts == "INSTALLED"
        expect(reply is not None and reply.startswith(reply_starts),
               "%s: the bootloader said %r, not %s" % (what, reply, reply_starts))
        if kind == "host":  # the board asked for the chunk again
            expect(any(a == b for a, b in zip(board.asks, board.asks[1:])), "%s: no NEXT again" % what)
        if reply_starts == "REJECTED image":  # judged as soon as the first block verified
            first = 1 if block == 0 else -(-(block + 4) // 1024)
            expect(len(board.asks) == first, "%s: refused after %d NEXT" % (what, len(board.asks)))
        if kind == "body":  # nothing of the body is a request: the board waits, then boots
            line = board.wait_for((protocol.READY, protocol.INSTALLED, protocol.BOOT), timeout=60)
            expect(line is not None and line.startswith("BOOT"), "%s: then %r" % (what, line))
        board.reset()
        boot, app = board.boots()
        if installed:
            running = name
        image, version = images[running]
        expect(boot == "BOOT %d %08x" % (len(image), zlib.crc32(image)) and app == "APP v%d" % version,
               "%s: boots %r, %r; expected %s" % (what, boot, app, running))
        after = board.app_slot()
        expect(after is not None and after[:len(image)] == image,
               "%s: the slot does not hold %s" % (what, running))
        if not installed:
            expect(after == before, "%s: a byte of the running image changed" % what)
        print("%-62s %-24s %5.2f s  boots %s" % (what[:62], (reply or "no reply")[:24], took, running))


def test_images(build_folder):
    """Images by name: the two versions, padded ones, and ones that cannot boot."""
    v1, v2 = ((build_folder / ("app_v%d.bin" % v)).read_bytes() for v in (1, 2))
    boot_reset = (build_folder / "bootloader").read_bytes()  # an ELF: its entry point
    entry = int.from_bytes(boot_reset[24:28], "little")
    padded = v2 + bytes(4096 - len(v2))

    def table(sp, pc):
        return sp.to_bytes(4, "little") + pc.to_bytes(4, "little") + padded[8:]

    pc = int.from_bytes(v2[4:8], "little")
    return {"v1": (v1, 1), "v2": (v2, 2), "v1 4 KiB": (v1 + bytes(4096 - len(v1)), 1), "v2 4 KiB": (padded, 2),
            "v2 64 KiB": (v2 + bytes(SLOT_SIZE - len(v2)), 2), "empty": (b"", 0), "one byte": (b"\x00", 0),
            "sp pc": (table(0xFFFFFFF0, 0xDEADBEEF), 0), "erased": (b"\xff" * 4096, 0),
            "even pc": (table(0x20004000, pc & ~1), 0), "ram pc": (table(0x20004000, 0x20000101), 0),
            "boot pc": (table(0x20004000, entry), 0)}


def measure(tool, build_folder, folder):
    """Instructions per byte in the verifier (QEMU -icount shift=0: one
    instruction per virtual nanosecond; TIMER0 counts at 16 MHz), and the
    wall times of a 64 KiB upgrade and of the board's time-outs."""
    table = (build_folder / "app_v2.bin").read_bytes()[:8]  # a vector table that can boot
    image = table + model.image_bytes(SLOT_SIZE - 8, seed=64)
    for variant in ("bootloader", "bootloader_table"):
        for method in ("sum32", "crc32"):
            data = seal(tool, image, method, "little", 1024, folder)
            board = Board(build_folder / variant, folder, shift=0)
            try:
                board.wait_for(protocol.BANNER)
                reply = board.upgrade(data, method, "little", 1024)
            finally:
                board.close()
            expect(reply is not None and reply.startswith("INSTALLED"), "%s %s: %r" % (variant, method, reply))
            ticks = int(reply.split()[-1]) if reply and reply.startswith("INSTALLED") else 0
            print("%-17s %s: %.1f instructions per byte in the verifier" % (
                variant, method, ticks * 62.5 / len(data)))
    data = seal(tool, image, "crc32", "little", 1024, folder)
    board = Board(build_folder / "bootloader", folder)
    try:
        board.wait_for(protocol.BANNER)
        start = time.time()
        reply = board.upgrade(data, "crc32", "little", 1024)
        print("a 64 KiB upgrade (crc32, blocks of 1024, %d bytes): %.2f s wall, %s" % (
            len(data), time.time() - start, reply))
        # The board's own time-outs in wall time, where the tests judge only
        # what it said: its clock is guest time, which a busy host stretches.
        board.wait_for(protocol.WAIT)
        start = time.time()
        boot = board.wait_for(protocol.BOOT)
        print("from WAIT to %r with no request: %.2f s wall (2 s of the board's)" % (boot, time.time() - start))
        board.reset()
        board.wait_for(protocol.WAIT)
        start = time.time()
        board.uart.sendall(b"U" + header_of(data, "crc32", "little", 1024)[:4])
        reply = board.wait_for(protocol.REJECTED)
        print("a header cut after 4 bytes, %r: %.2f s wall (1 s and 0.2 s of quiet of the board's)" % (
            reply, time.time() - start))
    finally:
        board.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True, help="a native fwSealcode")
    parser.add_argument("--measure", action="store_true")
    args = parser.parse_args()
    end_on_sigterm()
    if not shutil.which("arm-none-eabi-gcc") or not shutil.which("qemu-system-arm"):
        print("arm-none-eabi-gcc or qemu-system-arm is missing: skipped")
        return 77
    with tempfile.TemporaryDirectory(prefix="fwseal-boot-") as temp:
        temp = Path(temp)
        build(temp / "build")
        images = test_images(temp / "build")
        if args.measure:
            measure(os.path.abspath(args.tool), temp / "build", temp)
            return 0
        board = Board(temp / "build" / "bootloader", temp)
        try:
            expect(board.wait_for(protocol.BANNER) is not None, "the bootloader does not start")
            cases(board, os.path.abspath(args.tool), images, temp)
        finally:
            board.close()
    print("%d failures" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
