# SPDX-License-Identifier: Apache-2.0
"""fwSealsend against a board that says whatever its script tells it, and on
ports in the states a user's machine can have them in: the board's bytes
shown escaped, the port's settings put back after every kind of end, the
user's own terminal as the port, a chunk asked for ever, a line that talks
without progress, INSTALLED too early, a port held by another program,
Ctrl-C, a hang-up, an over-long line, a bad --wait, a narrow terminal.
Each case runs on the platform's own port (a COM port under Wine)."""
import fcntl
import os
import random
import re
import select
import signal
import struct
import subprocess
import sys
import termios
import threading
import time
import zlib
from collections import namedtuple
from contextlib import contextmanager
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
import model  # noqa: E402
import upgrade_protocol as up  # noqa: E402
from expect import expect  # noqa: E402
from fake_board import CHUNK, FakeBoard  # noqa: E402

GUARD = 30  # seconds: a run still going then is taken as hung, and killed
TIOCGEXCL = 0x80045440  # Linux's, which Python's termios lacks
# A program that holds a port open and reads it, as a terminal program does.
READER = ("import os, sys\n"
          "line = os.open(sys.argv[1], os.O_RDONLY | os.O_NOCTTY)\n"
          "while True:\n"
          "    os.read(line, 4096)\n")
# ESC, BEL, CR, BS, NUL, CSI, DEL, a backslash and UTF-8: none of it may reach a terminal raw.
JUNK = b"\x1b[31m\x07red\rX\x08Y\x00Z\x9b2J\\end\x7f\xc3\xa9"

Run = namedtuple("Run", "status out err cpu rss hung")


def escaped(data):
    """The board's bytes as the sender must show them."""
    return "".join("\\\\" if b == 0x5C else chr(b) if 0x20 <= b <= 0x7E else "\\x%02x" % b for b in data)


def raw_bytes(data):
    """The bytes of the output that are no printable ASCII nor a line end."""
    return bytes(b for b in data.replace(b"\r\n", b"\n") if not (0x20 <= b <= 0x7E or b == 0x0A))


def start(sender, args, preexec=None, stderr=subprocess.PIPE):
    def child():
        # A test runner may have started this one with SIGINT ignored.
        signal.signal(signal.SIGINT, signal.SIG_DFL)
        if preexec:
            preexec()
    return subprocess.Popen(sender.command + [str(a) for a in args], cwd=sender.folder,
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=stderr, preexec_fn=child)


def finish(proc, timeout=GUARD):
    """Waits for the run; a Run with the child's own CPU seconds and largest
    resident size (KiB), from its rusage."""
    taken = {}
    readers = [threading.Thread(target=lambda n=n, p=p: taken.__setitem__(n, p.read()), daemon=True)
               for n, p in (("out", proc.stdout), ("err", proc.stderr)) if p]
    for reader in readers:
        reader.start()
    deadline, hung = time.monotonic() + timeout, False
    while True:
        pid, status, usage = os.wait4(proc.pid, os.WNOHANG)
        if pid:
            break
        if time.monotonic() > deadline:
            hung = True
            os.kill(proc.pid, signal.SIGKILL)
            pid, status, usage = os.wait4(proc.pid, 0)
            break
        time.sleep(0.01)
    proc.returncode = os.waitstatus_to_exitcode(status)
    for reader in readers:
        reader.join(10)
    return Run(proc.returncode, taken.get("out", b""), taken.get("err", b""),
               usage.ru_utime + usage.ru_stime, usage.ru_maxrss, hung)


def end(proc):
    """SIGTERM first, so that a sender can take away a lock of its own."""
    proc.terminate()
    try:
        proc.communicate(timeout=GUARD)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.communicate()


def lock_path(path):
    """The port's UUCP lock, named as Debian's minicom names it (LCK..pts_N
    for /dev/pts/N)."""
    folder = next(d for d in ("/run/lock", "/var/lock") if os.path.isdir(d))
    return Path(folder) / ("LCK.." + path[len("/dev/"):].replace("/", "_"))


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        pass
    return True


@contextmanager
def line(sender, board):
    """The board started; the name of its port for the sender."""
    board.start()
    try:
        yield sender.port(board)
    finally:
        sender.release()
        board.close()
        # A sender killed as hung leaves its own lock, if it makes one.
        lock = lock_path(board.path)
        try:
            if not alive(int(lock.read_text().split()[0])):
                lock.unlink()
        except (OSError, ValueError, IndexError):
            pass


def run_on(sender, board, *args):
    with line(sender, board) as port:
        return finish(start(sender, [port if a == "PORT" else a for a in args]))


def said(run):
    return (run.out + run.err).decode("utf-8", "replace")


def holders(path):
    """The processes other than this one that hold path open."""
    found, mine = set(), str(os.getpid())
    for pid in os.listdir("/proc"):
        if not pid.isdigit() or pid == mine:
            continue
        try:
            for fd in os.listdir("/proc/%s/fd" % pid):
                if os.readlink("/proc/%s/fd/%s" % (pid, fd)) == path:
                    found.add(int(pid))
        except OSError:
            continue  # it ended while this looked
    return found


def wait_for(condition, timeout=GUARD):
    deadline = time.monotonic() + timeout
    while not condition() and time.monotonic() < deadline:
        time.sleep(0.01)
    return condition()


def settings(path):
    """The pty's termios and its exclusive flag, from a brief open of its
    slave (the board holds only the master)."""
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        exclusive = struct.unpack("i", fcntl.ioctl(fd, TIOCGEXCL, struct.pack("i", 0)))[0]
        return termios.tcgetattr(fd), exclusive
    finally:
        os.close(fd)


def users_settings(path):
    """Settings a terminal program may have left: 9600 baud, two stop bits
    (a pty keeps no other character size or parity), canonical input,
    output processing. The settings as read back."""
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        attrs = termios.tcgetattr(fd)
        attrs[1] |= termios.OPOST
        attrs[2] |= termios.CSTOPB
        attrs[3] |= termios.ICANON
        attrs[4] = attrs[5] = termios.B9600
        termios.tcsetattr(fd, termios.TCSANOW, attrs)
    finally:
        os.close(fd)
    return settings(path)[0]


FIELDS = ("iflag", "oflag", "cflag", "lflag", "ispeed", "ospeed", "cc")


def seen_through_com_port(attrs, platform):
    """What a Windows program can read and set of the termios (its DCB):
    Wine makes the rest raw whatever the program asks."""
    if platform != "win32":
        return attrs
    iflag, _, cflag, _, ispeed, ospeed, _ = attrs
    return [iflag & (termios.IXON | termios.IXOFF), None,
            cflag & (termios.CBAUD | termios.CSIZE | termios.CSTOPB | termios.PARENB | termios.PARODD
                     | termios.CRTSCTS), None, ispeed, ospeed, None]


# ---- The board's scripts ----

class Upgrade:
    """A file to send, and what the board says of the image in it."""

    def __init__(self, folder, name, image_length, block=CHUNK, seed=1):
        self.image = model.image_bytes(image_length, seed=seed)
        self.data = model.upgrade_file(self.image, "crc32", "little", block)
        self.name = name
        (folder / name).write_bytes(self.data)

    def installed(self, crc_change=0):
        return up.installed_line(len(self.image), zlib.crc32(self.image) ^ crc_change, 1)


def to_header(then):
    """A board that takes the request and the header, then does then(board)."""
    def script(board):
        if board.greet() and board.take_header():
            then(board)
    return script


def after_ready(then):
    return to_header(lambda board: (board.say(up.ready_line(CHUNK)), then(board)))


def serve(board, length, until=None):
    """Asks for each chunk in turn, up to offset until; the offset reached."""
    offset = 0
    while offset < min(length, until or length):
        size = min(CHUNK, length - offset)
        board.say(up.next_line(offset, size))
        if not up.good_frame(board.frame(size), offset, size):
            break
        offset += size
    return offset


def whole(upgrade, last):
    """Every chunk asked for and taken, then the last word given."""
    return after_ready(lambda board: serve(board, len(upgrade.data)) == len(upgrade.data) and board.say(last))


def midway(upgrade, reached):
    """Two chunks, then reached is set, and the board waits for the third
    frame as long as a run may take."""
    def then(board):
        if serve(board, len(upgrade.data), 2 * CHUNK) == 2 * CHUNK:
            reached.set()
            board.say(up.next_line(2 * CHUNK, CHUNK))
            board.frame(CHUNK, first_timeout=GUARD)
    return after_ready(then)


def for_ever(step):
    def script(board):
        while not board.stop.is_set():
            step(board)
    return script


def flood(board):
    """Random bytes without a line end, as fast as the pty takes them; what
    the sender says is let be."""
    noise = bytes(b for b in random.Random(4).randbytes(1 << 17) if b != 0x0A)
    os.set_blocking(board.master, False)
    at = 0
    while not board.stop.is_set():
        _, ready, _ = select.select([], [board.master], [], 0.1)
        if ready:
            try:
                at = (at + os.write(board.master, noise[at:at + 4096])) % (len(noise) - 4096)
            except BlockingIOError:
                pass
        board.pending(0)


# ---- The cases ----

def escaping(sender, folder):
    """The lines of the board that the sender shows, with bytes outside
    printable ASCII as \\xNN and backslashes doubled: nothing raw reaches
    the terminal."""
    upgrade = Upgrade(folder, "app.bin", 3000)
    junk = b" " + JUNK
    for what, status, script in (
            ("REJECTED", 1, to_header(lambda b: (b.say(up.REJECTED.encode() + junk), b.say(up.WAIT)))),
            ("INSTALLED for other bytes", 2, whole(upgrade, upgrade.installed(1).encode() + junk)),
            ("BOOT", 2, to_header(lambda b: b.say(up.boot_line(3000, 0).encode() + junk)))):
        run = run_on(sender, FakeBoard(script=script), "--wait", "20", "PORT", upgrade.name)
        expect(run.status == status and escaped(JUNK) in said(run) and not raw_bytes(run.out + run.err),
               "escaping, %s: status %d, %r" % (what, run.status, run.out + run.err))


def port_settings(sender, folder):
    """Whatever the end, the port is left as it was found, and not exclusive."""
    upgrade = Upgrade(folder, "app.bin", 5000)
    cases = [("an install", "normal", None), ("a refusal", "reject-trailer", None), ("no board", "silent", None),
             ("SIGINT", None, signal.SIGINT)]
    # Wine ends a program at once on these, with no code of its own run.
    if sender.platform != "win32":
        cases += [("SIGTERM", None, signal.SIGTERM), ("SIGHUP", None, signal.SIGHUP)]
    for what, mode, stop in cases:
        reached = threading.Event()
        board = FakeBoard(mode) if mode else FakeBoard(script=midway(upgrade, reached))
        before = users_settings(board.path)
        with line(sender, board) as port:
            # A short wait only where no board answers: a busy machine may
            # take longer than that to start the sender.
            proc = start(sender, ["--wait", "1" if mode == "silent" else "20", port, upgrade.name])
            if stop:
                expect(reached.wait(GUARD), "port settings, %s: the transfer never got midway" % what)
                os.kill(proc.pid, stop)
            run = finish(proc)
            after, exclusive = settings(board.path)
        changed = [name for name, was, now in zip(FIELDS, seen_through_com_port(before, sender.platform),
                                                  seen_through_com_port(after, sender.platform)) if was != now]
        expect(not changed and exclusive == 0 and not run.hung,
               "port settings, %s: changed %s, exclusive %d; status %d %r" % (
                   what, changed, exclusive, run.status, run.err[-200:]))


def own_terminal(sender, folder):
    """The terminal the sender runs on is no port; it is left as it was."""
    if sender.platform == "win32":
        return  # Wine gives a program a console of its own, and no /dev/tty
    upgrade = Upgrade(folder, "app.bin", 3000)
    terminal, side = os.openpty()
    path = os.ttyname(side)
    os.close(side)
    try:
        before = settings(path)

        def controlled():
            os.setsid()
            os.close(os.open(path, os.O_RDWR))  # the session's controlling terminal from here on

        run = finish(start(sender, ["--wait", "1", "/dev/tty", upgrade.name], preexec=controlled))
        after = settings(path)
    finally:
        os.close(terminal)
    expect(run.status == 2 and b"the terminal this program runs on" in run.err and after == before,
           "/dev/tty as the port: status %d, %r, settings %r before, %r after" % (run.status, run.err, before, after))


def asked_for_ever(sender, folder):
    """A chunk asked for again after every frame is given up after the host's tries."""
    upgrade = Upgrade(folder, "app.bin", 3000)

    def again(board):
        board.say(up.next_line(0, CHUNK))
        while board.frame(CHUNK, first_timeout=GUARD):
            board.say(up.next_line(0, CHUNK))

    board = FakeBoard(script=after_ready(again))
    run = run_on(sender, board, "--wait", "20", "PORT", upgrade.name)
    expect(run.status == 2 and 1 <= board.frames <= up.HOST_TRIES and b"chunk 1 at offset 0" in run.err,
           "NEXT 0 for ever: status %d after %d frames, %r" % (run.status, board.frames, run.err))


def no_progress(sender, folder):
    """A board that talks without progress is given up as one that is
    silent would be, in bounded memory."""
    upgrade = Upgrade(folder, "app.bin", 3000)
    base = run_on(sender, FakeBoard("silent"), "--wait", "0", "PORT", upgrade.name)
    # The same NEXT at a pace that cannot reach the host's tries before its
    # time without progress, so only that time can end the run.
    pace = 1.5 * up.PROGRESS_MS / 1000 / (up.HOST_TRIES - 1)
    for what, script in (
            ("a flood without line ends", after_ready(flood)),
            ("WAIT 100 times a second", after_ready(for_ever(lambda b: (b.say(up.WAIT), b.pending(0.01))))),
            ("the same NEXT again and again", after_ready(for_ever(
                lambda b: (b.say(up.next_line(0, CHUNK)), b.pending(pace)))))):
        run = run_on(sender, FakeBoard(script=script), "--wait", "20", "PORT", upgrade.name)
        expect(run.status == 2 and b"no progress" in run.err and not run.hung and run.rss < base.rss + 65536,
               "%s: status %d%s, %d KiB at most (%d KiB at rest), %r" % (
                   what, run.status, " (hung)" if run.hung else "", run.rss, base.rss, run.err[-300:]))


def early_installed(sender, folder):
    """The right INSTALLED before the whole file went is no install."""
    upgrade = Upgrade(folder, "app.bin", 4096)
    assert len(upgrade.data) == 4116
    for what, then in (("right after READY", lambda b: b.say(upgrade.installed())),
                       ("after 1024 of 4116 bytes", lambda b: serve(b, len(upgrade.data), CHUNK) == CHUNK
                        and b.say(upgrade.installed()))):
        run = run_on(sender, FakeBoard(script=after_ready(then)), "--wait", "20", "PORT", upgrade.name)
        expect(run.status == 2 and run.out == b"" and b"INSTALLED before" in run.err,
               "INSTALLED %s: status %d, %r %r" % (what, run.status, run.out, run.err))


def lock_file(path, pid):
    """A UUCP lock of the port for the process, in the HDB format."""
    lock = lock_path(path)
    lock.write_text("%10d\n" % pid)
    return lock


def busy(sender, folder):
    """A port that another program holds is busy, and nothing goes to it; a
    stale lock is no holder."""
    upgrade = Upgrade(folder, "app.bin", 3000)
    # Each holder: the board's mode, the holder started, and whether it holds
    # the port by a lock file alone. The other sender waits on a silent board.
    holders_of = [("another fwSealsend", "silent",
                   lambda board, port: start(sender, ["--wait", GUARD, port, upgrade.name]), False)]
    # Under Wine the sender sees only what Wine's own processes hold.
    if sender.platform != "win32":
        holders_of += [
            ("cat", "normal", lambda board, port: subprocess.Popen(["cat", board.path], stdout=subprocess.DEVNULL),
             False),
            ("a Python reader", "normal",
             lambda board, port: subprocess.Popen([sys.executable, "-c", READER, board.path]), False),
            ("a UUCP lock of a live process", "normal", lambda board, port: subprocess.Popen(["sleep", str(GUARD)]),
             True)]
    for what, mode, holder, by_lock in holders_of:
        board, lock = FakeBoard(mode), None
        with line(sender, board) as port:
            other = holder(board, port)
            try:
                if by_lock:
                    lock = lock_file(board.path, other.pid)
                else:
                    expect(wait_for(lambda: other.pid in holders(board.path)), what + " never opened the port")
                run = finish(start(sender, ["--wait", "1", port, upgrade.name]))
            finally:
                if lock:
                    lock.unlink(missing_ok=True)
                end(other)
        expect(run.status == 2 and b"busy" in run.err and board.heard == b"",
               "held by %s: status %d, %d bytes sent, %r" % (what, run.status, len(board.heard), run.err))
    dead = subprocess.Popen(["true"])
    dead.wait()
    board = FakeBoard("normal")
    with line(sender, board) as port:
        lock = lock_file(board.path, dead.pid)
        try:
            run = finish(start(sender, ["--wait", "20", port, upgrade.name]))
        finally:
            lock.unlink(missing_ok=True)  # the sender may have taken it over
    expect(run.status == 0, "a stale lock: status %d, %r" % (run.status, run.err))


def interrupted(sender, folder):
    """Ctrl-C during the transfer ends the run as the signal would, and says so."""
    upgrade = Upgrade(folder, "app.bin", 5000)
    reached = threading.Event()
    with line(sender, FakeBoard(script=midway(upgrade, reached))) as port:
        proc = start(sender, ["--wait", "20", port, upgrade.name])
        expect(reached.wait(GUARD), "Ctrl-C: the transfer never got midway")
        os.kill(proc.pid, signal.SIGINT)
        run = finish(proc)
    # Under Wine the signal is a console's Ctrl-C event, and the end a status.
    status = 130 if sender.platform == "win32" else -signal.SIGINT
    expect(run.status == status and b"interrupted" in run.err,
           "Ctrl-C: status %d, %r" % (run.status, run.err))


def hung_up(sender, folder):
    """A line that hangs up midway ends the run at once, without spinning."""
    upgrade = Upgrade(folder, "app.bin", 5000)

    def then(board):
        if serve(board, len(upgrade.data), CHUNK) == CHUNK:
            board.say(up.next_line(CHUNK, CHUNK))
            board.frame(CHUNK)
            board.hang_up()

    run = run_on(sender, FakeBoard(script=after_ready(then)), "--wait", "20", "PORT", upgrade.name)
    expect(run.status == 2 and b"hung up" in run.err and run.cpu < 1.0,
           "hung up: status %d, %.2f CPU seconds, %r" % (run.status, run.cpu, run.err))


def long_line(sender, folder):
    """A line longer than the board may say is cut at the longest one."""
    upgrade = Upgrade(folder, "app.bin", 3000)
    head = (up.REJECTED + " " + "".join("reason%03d " % n for n in range(30)))[:up.LONGEST_LINE]
    text = head + "TAIL" * 25
    assert len(text) == 300
    run = run_on(sender, FakeBoard(script=to_header(lambda b: b.say(text))), "--wait", "20", "PORT", upgrade.name)
    err = run.err.decode("utf-8", "replace")
    expect(run.status == 1 and escaped(head.encode()) in err and "TAIL" not in err and "cut" in err,
           "a REJECTED line of 300 bytes: status %d, %r" % (run.status, err))


def bad_wait(sender, folder):
    """--wait takes only a finite number of seconds in its range."""
    upgrade = Upgrade(folder, "app.bin", 3000)
    for value in ("nan", "inf", "-1", "1e999"):
        board = FakeBoard("normal")
        run = run_on(sender, board, "--wait", value, "PORT", upgrade.name)
        expect(run.status == 2 and b"--wait" in run.err and run.out == b"" and board.heard == b"",
               "--wait %s: status %d, %d bytes sent, %r" % (value, run.status, len(board.heard), run.err))


def narrow_terminal(sender, folder):
    """The progress bar fits a terminal of 60 columns."""
    if sender.platform == "win32":
        return  # Wine gives a program started from a Unix terminal a console of its own
    upgrade = Upgrade(folder, "app.bin", 20000)
    terminal, side = os.openpty()
    fcntl.ioctl(side, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 60, 0, 0))
    shown = bytearray()

    def read():
        while True:
            try:
                piece = os.read(terminal, 65536)
            except OSError:
                return  # the last writer closed it
            if not piece:
                return
            shown.extend(piece)

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    try:
        with line(sender, FakeBoard("normal")) as port:
            proc = start(sender, [port, upgrade.name], stderr=side)
            os.close(side)
            run = finish(proc)
        reader.join(10)
    finally:
        os.close(terminal)
    text = re.sub(r"\x1b\[[0-9;?]*[A-Za-z]", "", shown.decode("utf-8", "replace"))
    widest = max((len(piece) for piece in re.split(r"[\r\n]", text)), default=0)
    expect(run.status == 0 and "100%" in text and widest <= 59,
           "60 columns: status %d, lines up to %d columns: %r" % (run.status, widest, text[-200:]))


CASES = [escaping, port_settings, own_terminal, asked_for_ever, no_progress, early_installed, busy, interrupted,
         hung_up, long_line, bad_wait, narrow_terminal]
