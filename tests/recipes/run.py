#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Every code block of the README, docs/*.md and examples/*/README.md, run as a
user runs it, or marked as not run. The marker is an HTML comment on the last
non-blank line before the block:

  <!-- recipe: bash -->, <!-- recipe: make -->
      the step after sealing: runs in a fresh folder that holds app.bin and an
      empty upload/, with fwSealcode on PATH. It must leave the model's upgrade
      file in upload/, and fail when fwSealcode fails (here: no app.bin),
      however the report is piped.
  <!-- run: repo -->, <!-- run: repo; needs: TOOL... -->
      runs with bash -e -o pipefail from the top of a fresh copy of the tracked
      tree, with the built programs on PATH and build/native leading to the
      build (build/win32 to the win32 build, where there is one), as after the
      quick start; skipped when a TOOL is missing: a program on PATH, or a
      path with a / in the copy (build/win32/fwSealsend.exe).
  <!-- run: repo; session: NAME -->, <!-- run: repo; session: NAME; needs: TOOL... -->
      the blocks of one document that name a session run in order in one
      shell and one copy, as a reader pastes them into one terminal, since
      they share what an earlier one started (a board, a variable). The first
      block's TOOLs are the whole session's; a later block that lacks one of
      its own is left out.
  <!-- run: transcript -->, <!-- run: transcript; setup: COMMANDS -->
      lines `$ COMMAND` and what it prints: after the setup, each command runs
      with bash in a fresh copy of the tracked tree as above, and must print
      (standard output and error, as a terminal shows them) the lines that
      follow it.
  <!-- excerpt: FILE (why) -->
      lines of FILE, which another test runs: each paragraph of the block must
      stand in FILE as it is, in the same order.
  <!-- xxd: FILE -->
      a hex dump of FILE, as `xxd FILE` prints it.
  <!-- illustration -->, <!-- illustration: why it does not run -->

A block with no marker, or an indented (unfenced) code block, fails the test.
Each run ends its process group, so nothing a block started in the background
outlives it, even when it fails. Where no WINEPREFIX is given, Wine gets a
prefix and TMPDIR of this run's own, which go at the end.
Usage: run.py --bin FOLDER_OF_THE_PROGRAMS --build BUILD_FOLDER [--source SOURCE_FOLDER]
              [--win32 WIN32_BUILD_FOLDER]"""
import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests"))
import model  # noqa: E402

FENCE = re.compile(r"^( *)(`{3,}|~{3,})")
MARKER = re.compile(r"^\s*<!-- (.*?) -->\s*$")
KINDS = [
    ("recipe", re.compile(r"recipe: (bash|make)")),
    ("run", re.compile(r"run: repo(?:; session: (\S+))?(?:; needs: (.+))?")),
    ("transcript", re.compile(r"run: transcript(?:; setup: (.+))?")),
    ("excerpt", re.compile(r"excerpt: (\S+)(?: \(.+\))?")),
    ("xxd", re.compile(r"xxd: (.+)")),
    ("illustration", re.compile(r"illustration(?:: .+)?")),
]


def documents(source):
    return ([source / "README.md"] + sorted((source / "docs").glob("*.md")) +
            sorted((source / "examples").glob("*/README.md")))


def blocks(path):
    """Yields (line number, marker or None, code) for each code block, and
    (line number, None, None) for each indented code block."""
    lines = path.read_text().splitlines()
    i = 0
    while i < len(lines):
        line = lines[i]
        fence = FENCE.match(line)
        if fence:
            indent, mark = len(fence.group(1)), fence.group(2)
            start = i
            i += 1
            body = []
            while i < len(lines) and not re.match(r"^ *%s%s*\s*$" % (re.escape(mark), mark[0]), lines[i]):
                body.append(re.sub(r"^ {0,%d}" % indent, "", lines[i]))
                i += 1
            before = next((l for l in reversed(lines[:start]) if l.strip()), "")
            marker = MARKER.match(before)
            yield start + 1, marker.group(1) if marker else None, "\n".join(body) + "\n"
        elif line.startswith(("    ", "\t")) and line.strip() and i > 0 and not lines[i - 1].strip():
            yield i + 1, None, None
        i += 1


def kind_of(marker):
    """The kind and its argument; for run, (session or None, needs)."""
    for kind, pattern in KINDS:
        match = pattern.fullmatch(marker)
        if match:
            if kind == "run":
                return kind, (match.group(1), (match.group(2) or "").split())
            return kind, match.group(1) if pattern.groups else None
    return None, None


def run_recipe(kind, code, env):
    image = (ROOT / "examples" / "app.bin").read_bytes()
    expected = model.upgrade_file(image, "crc32", "little", 1024)
    final = model.final_name("app.bin", image, "crc32", "little")
    for with_image in (True, False):
        with tempfile.TemporaryDirectory() as folder:
            folder = Path(folder)
            (folder / "upload").mkdir()
            if with_image:
                (folder / "app.bin").write_bytes(image)
            if kind == "make":
                (folder / "Makefile").write_text(code)
                # -o: without the image, make must not stop at the rule's prerequisite
                command = ["make", "-s", "-o", "app.bin", "upload"]
            else:
                command = ["bash", "-c", code]
            proc = subprocess.run(command, cwd=folder, env=env, capture_output=True, text=True,
                                  stdin=subprocess.DEVNULL, timeout=60)
            copied = folder / "upload" / final
            if with_image:
                ok = proc.returncode == 0 and copied.is_file() and copied.read_bytes() == expected
            else:
                ok = proc.returncode != 0
            if not ok:
                return "%s recipe, %s: status %d\n%s%s" % (
                    kind, "with the image" if with_image else "without it", proc.returncode,
                    proc.stdout, proc.stderr)
    return None


def tracked_copy(source, destination):
    """The tracked tree, as a fresh checkout has it; a tree without git (an
    unpacked source package) is copied whole, but for its build folder."""
    try:
        listed = subprocess.run(["git", "-C", source, "ls-files", "-z"], capture_output=True)
    except FileNotFoundError:  # no git on this machine
        listed = None
    if listed is None or listed.returncode != 0:
        shutil.copytree(source, destination, symlinks=True,
                        ignore=lambda folder, names: ["build"] if Path(folder) == source else [])
        return
    for name in filter(None, listed.stdout.decode().split("\0")):
        origin = source / name
        if not origin.exists() and not origin.is_symlink():
            continue  # deleted in the work tree, not yet in the index
        target = destination / name
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(origin, target, follow_symlinks=False)


def builds(args):
    """The build folders that a copy reaches as build/NAME."""
    found = {"native": args.build.resolve()}
    if args.win32.is_dir():
        found["win32"] = args.win32.resolve()
    return found


def missing(needs, args):
    """The needs that are not there: programs on PATH, paths in the copy."""
    linked = builds(args)

    def there(need):
        if "/" not in need:
            return shutil.which(need) is not None
        parts = Path(need).parts
        if len(parts) > 1 and parts[0] == "build":
            return parts[1] in linked and linked[parts[1]].joinpath(*parts[2:]).exists()
        return (args.source / need).exists()

    return [need for need in needs if not there(need)]


def scratch_checkout(temp, args):
    top = Path(temp) / "fwSealcode"
    tracked_copy(args.source, top)
    (top / "build").mkdir()
    for name, folder in builds(args).items():
        (top / "build" / name).symlink_to(folder, target_is_directory=True)
    return top


def bash(code, top, env, timeout=300):
    """Output goes to a file, not a pipe, which a process left in the
    background would hold open; then the process group goes."""
    with tempfile.TemporaryFile("w+") as output:
        proc = subprocess.Popen(["bash", "-e", "-o", "pipefail", "-c", code], cwd=top, env=env,
                                stdout=output, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                start_new_session=True)
        status = None
        try:
            status = proc.wait(timeout)
        except subprocess.TimeoutExpired:
            pass
        finally:
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass  # nothing of it is left
            proc.wait()
        output.seek(0)
        printed = output.read()
    if status is None:
        return subprocess.CompletedProcess(code, -1, printed + "(still running after %d s)\n" % timeout)
    return subprocess.CompletedProcess(code, status, printed)


def run_in_repo(code, args, env):
    with tempfile.TemporaryDirectory() as temp:
        proc = bash(code, scratch_checkout(temp, args), env)
        if proc.returncode != 0:
            return "status %d\n%s" % (proc.returncode, proc.stdout)
    return None


def run_session(steps, args, env):
    """steps: (where, code) in order. Each step says where it starts, so that
    a failure shows whose lines printed what."""
    script = "".join("echo '>>> %s'\n%s" % (where, code) for where, code in steps)
    return run_in_repo(script, args, env)


def run_transcript(code, setup, args, env):
    steps = re.split(r"^\$ ", code, flags=re.M)
    if steps[0].strip() or len(steps) < 2:
        return "a transcript starts with a line `$ COMMAND`"
    with tempfile.TemporaryDirectory() as temp:
        top = scratch_checkout(temp, args)
        if setup:
            proc = bash(setup, top, env)
            if proc.returncode != 0:
                return "setup: status %d\n%s" % (proc.returncode, proc.stdout)
        for step in steps[1:]:
            command, _, expected = step.partition("\n")
            printed = bash(command, top, env).stdout
            if printed != expected:
                return "$ %s\nprinted:\n%sexpected:\n%s" % (command, printed, expected)
    return None


def paragraphs(text):
    return [p.splitlines() for p in re.split(r"\n\s*\n", text.strip("\n")) if p.strip()]


def check_excerpt(code, path):
    lines = [l.rstrip() for l in path.read_text().splitlines()]
    start = 0
    for paragraph in paragraphs(code):
        paragraph = [l.rstrip() for l in paragraph]
        at = next((i for i in range(start, len(lines) - len(paragraph) + 1)
                   if lines[i:i + len(paragraph)] == paragraph), None)
        if at is None:
            return "not in %s (or out of order):\n%s" % (path.name, "\n".join(paragraph))
        start = at + len(paragraph)
    return None


def xxd(data):
    rows = []
    for offset in range(0, len(data), 16):
        row = data[offset:offset + 16]
        pairs = " ".join(row[i:i + 2].hex() for i in range(0, len(row), 2))
        text = "".join(chr(b) if 0x20 <= b < 0x7F else "." for b in row)
        rows.append("%08x: %-39s  %s" % (offset, pairs, text))
    return "\n".join(rows) + "\n"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True, type=Path, help="folder of the built programs")
    parser.add_argument("--build", required=True, type=Path, help="the build folder")
    parser.add_argument("--source", default=ROOT, type=Path, help="the source folder")
    parser.add_argument("--win32", type=Path,
                        help="the win32 build (default: the win32 preset's, build/win32 in the source folder)")
    args = parser.parse_args()
    # ctest's time-out: the runs' process groups and Wine's prefix still go.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    if args.win32 is None:
        args.win32 = args.source / "build" / "win32"
    env = dict(os.environ, PATH=str(args.bin.resolve()) + os.pathsep + os.environ["PATH"])
    with tempfile.TemporaryDirectory() as wine:
        if not env.get("WINEPREFIX"):
            # Not the user's ~/.wine; the Wine server's folder goes to TMPDIR.
            env.update(WINEPREFIX=os.path.join(wine, "prefix"), TMPDIR=wine)
        try:
            failures, counts = run_documents(args, env)
        finally:
            if os.path.isdir(os.path.join(wine, "prefix")):
                for option in ("-k", "-w"):
                    subprocess.run(["wineserver", option], env=env, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for failure in failures:
        print("FAIL", failure)
    print("blocks: %s; %d failures" % (", ".join("%d %s" % (n, k) for k, n in sorted(counts.items())),
                                       len(failures)))
    return 1 if failures or counts.get("recipe", 0) < 2 else 0


def run_documents(args, env):
    failures = []
    counts = {}
    for path in documents(args.source):
        name = path.relative_to(args.source)
        sessions = {}  # name: [(where, code)], or None once skipped
        for line, marker, code in blocks(path):
            where = "%s:%d" % (name, line)
            if code is None:
                failures.append(where + ": an indented code block: fence it and mark it")
                continue
            if marker is None:
                failures.append(where + ": a code block with no marker: run it or mark it as an illustration")
                continue
            kind, argument = kind_of(marker)
            failure = None
            if kind is None:
                failures.append("%s: unknown marker <!-- %s -->" % (where, marker))
                continue
            session, needs = argument if kind == "run" else (None, [])
            lacking = missing(needs, args)
            if session is not None and sessions.get(session, []) is None:
                print("SKIP %s: the first block of session %s was skipped" % (where, session))
                kind = "skipped"
            elif lacking:
                print("SKIP %s: %s not found" % (where, ", ".join(lacking)))
                kind = "skipped"
                if session is not None and session not in sessions:
                    sessions[session] = None  # the first block's TOOLs are the session's
            elif session is not None:
                sessions.setdefault(session, []).append((where, code))
                kind = "session"
            elif kind == "recipe":
                failure = run_recipe(argument, code, env)
            elif kind == "run":
                failure = run_in_repo(code, args, env)
            elif kind == "transcript":
                failure = run_transcript(code, argument, args, env)
            elif kind == "excerpt":
                failure = check_excerpt(code, args.source / argument)
            elif kind == "xxd":
                dump = xxd((args.source / argument).read_bytes())
                failure = None if code == dump else "the file's dump is\n" + dump
            if failure:
                failures.append("%s (%s): %s" % (where, marker, failure))
            counts[kind] = counts.get(kind, 0) + 1
        for session, steps in sessions.items():
            failure = steps and run_session(steps, args, env)
            if failure:
                failures.append("%s, session %s: %s" % (name, session, failure))
    return failures, counts


if __name__ == "__main__":
    sys.exit(main())
