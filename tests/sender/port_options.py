# SPDX-License-Identifier: Apache-2.0
"""fwSealsend's options for the port, on the platform's own port (a COM port
under Wine that leads to a pty): --reset on a line without modem lines, the
rate of -b during the run and after it, bad values refused before anything
is sent, and --list."""
import re
import sys
import termios
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from adverse import Upgrade, finish, line, run_on, start, wait_for, whole  # noqa: E402
from expect import expect  # noqa: E402
from fake_board import FakeBoard  # noqa: E402


def no_modem_lines(sender, folder):
    """A pty has no DTR nor RTS: --reset says so, with status 2, before
    anything is sent."""
    upgrade = Upgrade(folder, "app.bin", 3000)
    for modem in ("dtr", "rts"):
        board = FakeBoard("normal")
        run = run_on(sender, board, "--reset", modem, "--wait", "20", "PORT", upgrade.name)
        says = b"the port has no %s line (a pseudo-terminal?)" % modem.upper().encode()
        expect(run.status == 2 and says in run.err and run.out == b"" and board.heard == b"",
               "--reset %s on a pty: status %d, %d bytes sent, %r" % (modem, run.status, len(board.heard), run.err))


def line_rate(sender, folder):
    """-b 9600 is the pty's rate while the sender waits for WAIT, the install
    goes through, and the rate it had comes back after the run."""
    upgrade = Upgrade(folder, "app.bin", 3000)
    seen = []

    def script(board):
        # The board speaks once the sender has set the port. A pty's master
        # reads the slave's termios, and opens nothing that the sender would
        # take for another holder.
        if wait_for(lambda: board.stop.is_set() or termios.tcgetattr(board.master)[4] == termios.B9600):
            seen.append(termios.tcgetattr(board.master))
            whole(upgrade, upgrade.installed())(board)

    board = FakeBoard(script=script)
    before = termios.tcgetattr(board.master)
    with line(sender, board) as port:
        run = finish(start(sender, ["-b", "9600", "--wait", "20", port, upgrade.name]))
        after = termios.tcgetattr(board.master)
    during = seen[0] if seen else None
    expect(during is not None and during[4] == during[5] == termios.B9600 and
           during[2] & termios.CBAUD == termios.B9600,
           "-b 9600: the pty's speed during the run: %r" % (during and during[4:6]))
    expect(run.status == 0 and run.out.startswith(b"INSTALLED 3000 "),
           "-b 9600: status %d, %r %r" % (run.status, run.out, run.err[-200:]))
    expect(after[4:6] == before[4:6] and after[2] & termios.CBAUD == before[2] & termios.CBAUD,
           "-b 9600: the speed after the run %r, before it %r" % (after[4:6], before[4:6]))


def bad_values(sender, folder):
    """Values of -b and --reset that are none, and --list beside a port, end
    the run with status 2 before anything is sent. 250000 baud has no termios
    constant: natively a usage error, under Wine the port's own refusal."""
    upgrade = Upgrade(folder, "app.bin", 3000)
    for args, says in ((["-b", "0"], "--baud"), (["-b", "nan"], "--baud"), (["--baud", "-9600"], "--baud"),
                       (["-b", "fast"], "--baud"), (["-b", "250000"], "250000"),
                       (["--reset", "dsr"], "--reset"), (["--list"], "--list: takes no other argument")):
        board = FakeBoard("normal")
        run = run_on(sender, board, *args, "--wait", "20", "PORT", upgrade.name)
        expect(run.status == 2 and says.encode() in run.err and run.out == b"" and board.heard == b"",
               "%s: status %d, %d bytes sent, %r" % (args, run.status, len(board.heard), run.err))


def listing(sender, folder):
    """--list ends with status 0 and one port a line: the name that PORT
    takes, what the system tells of it, and the links that lead to it; or
    no line and "no serial ports found" on standard error. (This machine
    may have no serial port, so only the form is checked.)"""
    if sender.platform == "win32":
        form = r"COM(?P<number>[1-9][0-9]{0,2})(  \S.*)?"
    else:
        form = (r"/dev/\S+(  [a-z0-9_-]+( [0-9a-f]{4}:[0-9a-f]{4})?( \S+)?)?"
                r"(  \(/dev/serial/by-id/[^,()]+(, /dev/serial/by-id/[^,()]+)*\))?")
    status, out, err = sender.run("--list")
    lines = out.splitlines()
    bad = [line for line in lines if not re.fullmatch(form, line) or
           (sender.platform == "win32" and int(re.fullmatch(form, line).group("number")) > 256)]
    expect(status == 0 and not bad and len(set(lines)) == len(lines) and
           (err == "" if lines else err == "fwSealsend: no serial ports found\n"),
           "--list: status %d, lines not of the form %r; %r" % (status, bad, err))


CASES = [no_modem_lines, line_rate, bad_values, listing]
