#!/usr/bin/env python3
"""The reference bootloader on QEMU's micro:bit (nRF51822, Cortex-M0): builds
it with the project's Cortex-M0 toolchain, seals the application's images with
fwSealcode, sends them over the emulated UART, resets the board, and judges
the flash, read through the QEMU monitor (memsave), and what the board boots.
Usage: harness.py --tool FWSEALCODE [--measure]
Exit status 77 when arm-none-eabi-gcc or qemu-system-arm is missing."""
import argparse
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import zlib
from pathlib import Path

HERE = Path(__file__).resolve().parent
EXAMPLE = HERE.parent
ROOT = EXAMPLE.parents[1]
sys.path.insert(0, str(ROOT / "tests"))
import model  # noqa: E402

APP_BASE, SLOT_SIZE = 0x8000, 0x10000
failures = []


def expect(condition, what):
    if not condition:
        failures.append(what)
        print("FAIL:", what)


class Board:
    """One QEMU session: its flash lives as long as the session, across resets."""

    def __init__(self, elf, folder, icount=False):
        self.folder = folder
        uart, monitor = folder / "uart", folder / "monitor"
        for path in (uart, monitor):
            path.unlink(missing_ok=True)
        command = ["qemu-system-arm", "-M", "microbit", "-nographic", "-kernel", str(elf),
                   "-serial", "unix:%s,server=on,wait=on" % uart,
                   "-monitor", "unix:%s,server=on,wait=off" % monitor]
        if icount:
            command += ["-icount", "shift=0"]
        self.qemu = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE)
        self.uart = self._connect(uart)
        self.monitor = self._connect(monitor)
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
        self.monitor.sendall(text.encode() + b"\n")
        time.sleep(0.3)
        self.monitor.settimeout(0.2)
        try:
            while self.monitor.recv(65536):
                pass
        except socket.timeout:
            pass

    def reset(self):
        # Asked again if the banner does not come: on a loaded machine the
        # monitor has been seen to leave a command undone.
        for _ in range(3):
            self.command("system_reset")
            self.buffer = b""
            if self.wait_for("fwSeal bootloader", timeout=15) is not None:
                return  # what came before the reset is behind us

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

    def upgrade(self, data, method, order, block, length=None, stop_after=None):
        """Asks for an upgrade and sends the file; the reply line. Called once the
        bootloader has started: the request waits in the UART until its WAIT,
        so no timing of this script's can miss that moment."""
        header = (b"FWSL" + bytes([method == "crc32", order == "big", 0, 0]) +
                  block.to_bytes(4, "little") + (len(data) if length is None else length).to_bytes(4, "little"))
        self.uart.sendall(b"U" + header)
        if self.wait_for("READY") is None:
            return None
        body = data if stop_after is None else data[:stop_after]
        for at in range(0, len(body), 700):  # pieces of no block size in particular
            self.uart.sendall(body[at:at + 700])
        if stop_after is not None:
            return "stopped"
        return self.wait_for(("INSTALLED", "REJECTED"))

    def boots(self):
        """After a reset: the BOOT line and the application's."""
        boot = self.wait_for("BOOT ", timeout=60)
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


def cases(board, tool, images, folder):
    """The table: each row sends something, then the board is reset and must
    boot the image it should, with the slot's bytes exactly that image's."""
    v1, v2 = images[1], images[2]
    rows = [
        # what, image, method, order, block, damage, installed
        ("v1, crc32 big in blocks of 1024", 1, "crc32", "big", 1024, None, True),
        ("v2, sum32 little in blocks of 100 (not a divisor of the page)", 2, "sum32", "little", 100, None, True),
        ("v1, crc32 little in blocks of 2048 (more than a page)", 1, "crc32", "little", 2048, None, True),
        ("v2, crc32 big whole", 2, "crc32", "big", 0, None, True),
        ("v1, sum32 big in blocks of 7", 1, "sum32", "big", 7, None, True),
        ("a bit flipped in a block", 2, "crc32", "big", 256, ("flip", 300), False),
        ("a bit flipped in a block checksum", 2, "crc32", "big", 256, ("flip", 257), False),
        ("a bit flipped in the trailer", 2, "crc32", "big", 256, ("flip", -2), False),
        ("a bit flipped in a whole image", 2, "sum32", "little", 0, ("flip", 10), False),
        ("a file cut short", 2, "crc32", "little", 512, ("cut", 600), False),
        ("a file with extra bytes", 2, "crc32", "little", 512, ("extra", 9), False),
        ("a wrong block size", 2, "crc32", "little", 512, ("block", 256), False),
        ("a stream that stops mid-way, then a reset", 2, "crc32", "little", 512, ("stop", 700), False),
        ("a second valid upgrade after a failed one", 2, "crc32", "little", 512, None, True),
    ]
    running = None
    for what, version, method, order, block, damage, installed in rows:
        before = board.app_slot()
        if running is not None:
            board.reset()  # the application runs; the bootloader listens after a reset
        data = bytearray(seal(tool, images[version], method, order, block, folder))
        header_block, stop = block, None
        if damage:
            kind, at = damage
            if kind == "flip":
                data[at] ^= 0x10
            elif kind == "cut":
                data = data[:at]
            elif kind == "extra":
                data += b"\x55" * at
            elif kind == "block":
                header_block = at
            elif kind == "stop":
                stop = at
        reply = board.upgrade(bytes(data), method, order, header_block, stop_after=stop)
        expect(reply is not None and (reply.startswith("INSTALLED") if installed
                                      else reply.startswith(("REJECTED", "stopped"))),
               "%s: the bootloader said %r" % (what, reply))
        board.reset()
        boot, app = board.boots()
        if installed:
            running = version
        image = images[running]
        expect(boot == "BOOT %d %08x" % (len(image), zlib.crc32(image)) and app == "APP v%d" % running,
               "%s: boots %r, %r; expected v%d" % (what, boot, app, running))
        after = board.app_slot()
        expect(after is not None and after[:len(image)] == image,
               "%s: the slot does not hold v%d" % (what, running))
        if not installed:
            expect(after == before, "%s: a byte of the running image changed" % what)
        print("%-62s %-24s boots v%d" % (what, (reply or "no reply")[:24], running))


def measure(tool, build_folder, folder):
    """Instructions per byte in the verifier (QEMU -icount shift=0: one
    instruction per virtual nanosecond; TIMER0 counts at 16 MHz), and the
    wall time of a 64 KiB upgrade."""
    image = model.image_bytes(SLOT_SIZE, seed=64)
    for variant in ("bootloader", "bootloader_table"):
        for method in ("sum32", "crc32"):
            data = seal(tool, image, method, "little", 1024, folder)
            board = Board(build_folder / variant, folder, icount=True)
            try:
                board.wait_for("fwSeal bootloader")
                reply = board.upgrade(data, method, "little", 1024)
            finally:
                board.close()
            ticks = int(reply.split()[-1]) if reply and reply.startswith("INSTALLED") else 0
            print("%-17s %s: %.1f instructions per byte in the verifier" % (
                variant, method, ticks * 62.5 / len(data)))
    data = seal(tool, image, "crc32", "little", 1024, folder)
    board = Board(build_folder / "bootloader", folder)
    try:
        board.wait_for("fwSeal bootloader")
        start = time.time()
        reply = board.upgrade(data, "crc32", "little", 1024)
        print("a 64 KiB upgrade (crc32, blocks of 1024, %d bytes): %.2f s wall, %s" % (
            len(data), time.time() - start, reply))
    finally:
        board.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True, help="a native fwSealcode")
    parser.add_argument("--measure", action="store_true")
    args = parser.parse_args()
    if not shutil.which("arm-none-eabi-gcc") or not shutil.which("qemu-system-arm"):
        print("arm-none-eabi-gcc or qemu-system-arm is missing: skipped")
        return 77
    with tempfile.TemporaryDirectory(prefix="fwseal-boot-") as temp:
        temp = Path(temp)
        build(temp / "build")
        images = {v: (temp / "build" / ("app_v%d.bin" % v)).read_bytes() for v in (1, 2)}
        if args.measure:
            measure(os.path.abspath(args.tool), temp / "build", temp)
            return 0
        board = Board(temp / "build" / "bootloader", temp)
        try:
            expect(board.wait_for("fwSeal bootloader") is not None, "the bootloader does not start")
            cases(board, os.path.abspath(args.tool), images, temp)
        finally:
            board.close()
    print("%d failures" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
