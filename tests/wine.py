# SPDX-License-Identifier: Apache-2.0
"""The command that runs a Windows test program under Wine, in the prefix of
the build's own. A test that makes many short runs keeps one Wine process
waiting meanwhile, so that the Wine server is not started again for each run."""
import atexit
import os
import subprocess
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]


def command_prefix(platform):
    if platform != "win32":
        return []
    os.environ.setdefault("WINEPREFIX", os.path.join(tempfile.gettempdir(), "fwsealcode-wine"))
    prefix = [str(ROOT / "tools" / "wine-run")]
    keeper = subprocess.Popen(prefix + ["cmd", "/c", "pause"], stdin=subprocess.PIPE,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    # Whichever run starts the Wine server passes its output pipes on to the
    # server and Wine's services, which outlive the run; a test that reads
    # that run's output would then wait for ever. So the server is started
    # here, by runs whose output goes nowhere, before any test run.
    subprocess.run(prefix + ["cmd", "/c", "exit"], stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)

    def release():
        keeper.stdin.close()
        try:
            keeper.wait(timeout=30)
        except subprocess.TimeoutExpired:
            keeper.kill()

    atexit.register(release)
    return prefix


def com_port(target, numbers):
    """Maps the first free COMn of numbers to target (a pty) in the Wine
    prefix: Wine's COMn is the link dosdevices/comn, and taking a number is
    making its link, so runs side by side never share one. (name, link)."""
    devices = Path(os.environ["WINEPREFIX"]) / "dosdevices"
    for n in numbers:
        link = devices / ("com%d" % n)
        try:
            os.symlink(target, link)
        except FileExistsError:
            continue
        return "COM%d" % n, link
    raise RuntimeError("no free COM port in " + str(devices))
