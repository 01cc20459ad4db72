#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Runs that race: two builds of one image side by side, and an image that
changes while it is read. Whatever the timing, a file under a final name must
hold exactly the bytes that its name and an independent computation give; a
run that cannot deliver them ends with status 2 and the fatal report.
"""
import argparse
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent.parent
SIZE = 64 << 20

sys.path.insert(0, str(ROOT / "tests"))
import model  # noqa: E402  (the expected files, computed from the format)
import wine  # noqa: E402


def final_files(folder, prefix):
    return {p.name: p for p in folder.iterdir() if p.name.startswith(prefix + "[")}


def check_finals(folder, prefix, expected_by_name, problems, label):
    for name, path in final_files(folder, prefix).items():
        if name not in expected_by_name:
            problems.append(f"{label}: unexpected final name {name}")
        elif path.read_bytes() not in expected_by_name[name]:
            problems.append(f"{label}: {name} holds bytes that match none of the runs")


def check_status(proc, out, err, problems, label):
    if proc.returncode == 2:
        if not err.startswith(b"panic: "):
            problems.append(f"{label}: status 2 without the fatal report: {err[:200]!r}")
    elif proc.returncode != 0:
        problems.append(f"{label}: status {proc.returncode}: {err[:200]!r}")


def parallel(command, work, trials, problems):
    image = random.Random(1).randbytes(SIZE)
    pairs = [(("little", 1024), ("big", 1024)), (("little", 1024), ("little", 4096))]
    expected = {}
    for pair in pairs:
        for order, block in pair:
            data = model.upgrade_file(image, "crc32", order, block)
            expected.setdefault(f"app.bin.crc32[{data[-4:].hex()}]", []).append(data)
    outcomes = {}
    for trial in range(trials):
        folder = Path(tempfile.mkdtemp(prefix=f"parallel{trial}.", dir=work))
        (folder / "app.bin").write_bytes(image)
        jobs = []
        for order, block in pairs[trial % 2]:
            args = ["-n", "app.bin", "-t", "crc32", "-e", order, "-s", str(block)]
            jobs.append(subprocess.Popen(command + args, cwd=folder, stdin=subprocess.DEVNULL,
                                         stdout=subprocess.PIPE, stderr=subprocess.PIPE))
        statuses = []
        for job in jobs:
            out, err = job.communicate(timeout=300)
            check_status(job, out, err, problems, f"parallel {trial}")
            statuses.append(job.returncode)
        check_finals(folder, "app.bin.crc32", expected, problems, f"parallel {trial}")
        if 0 not in statuses:
            problems.append(f"parallel {trial}: neither run succeeded")
        outcomes[tuple(statuses)] = outcomes.get(tuple(statuses), 0) + 1
        shutil.rmtree(folder)
    print("parallel: exit statuses of the two runs, and how often:", outcomes)


def changing(command, work, trials, problems):
    rng = random.Random(2)
    outcomes = {}
    for trial in range(trials):
        folder = Path(tempfile.mkdtemp(prefix=f"changing{trial}.", dir=work))
        original = rng.randbytes(SIZE)
        other = rng.randbytes(SIZE // 2)
        (folder / "app.bin").write_bytes(original)
        (folder / "other.bin").write_bytes(other)
        replace = trial % 2 == 0  # else grow the image once the body is written
        job = subprocess.Popen(command + ["-n", "app.bin", "-t", "crc32"], cwd=folder,
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE)
        provisional = folder / "app.bin.crc32"
        deadline = time.monotonic() + 120
        while job.poll() is None and time.monotonic() < deadline:
            size = provisional.stat().st_size if provisional.exists() else 0
            if replace and size > 0:
                os.replace(folder / "other.bin", folder / "app.bin")
                break
            if not replace and size >= SIZE:
                with open(folder / "app.bin", "ab") as f:
                    f.write(bytes(1 << 20))
                break
            time.sleep(0.0005)
        out, err = job.communicate(timeout=300)
        label = f"changing {trial} ({'replaced' if replace else 'grown'})"
        check_status(job, out, err, problems, label)
        if job.returncode == 2 and b"the image changed while it was read" not in err:
            problems.append(f"{label}: {err[:200]!r}")
        grown = original + bytes(1 << 20)
        expected = {}
        for data in (original, other, grown):
            whole = model.upgrade_file(data, "crc32", "little", 0)
            expected.setdefault(f"app.bin.crc32[{whole[-4:].hex()}]", []).append(whole)
        check_finals(folder, "app.bin.crc32", expected, problems, label)
        outcomes[job.returncode] = outcomes.get(job.returncode, 0) + 1
        shutil.rmtree(folder)
    print("changing image: exit statuses and how often:", outcomes)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--platform", choices=["native", "win32"], required=True)
    parser.add_argument("--exe", required=True)
    parser.add_argument("--trials", type=int, default=10)
    opts = parser.parse_args()
    command = wine.command_prefix(opts.platform) + [str(Path(opts.exe).resolve())]
    work = tempfile.mkdtemp(prefix="fwsealcode-races.")
    problems = []
    try:
        parallel(command, work, opts.trials, problems)
        changing(command, work, opts.trials, problems)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    for p in problems:
        print("FAIL " + p)
    print(f"races ({opts.platform}): {len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
