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
      build, as after the quick start; skipped when a TOOL is missing.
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
Usage: run.py --bin FOLDER_OF_THE_PROGRAMS --build BUILD_FOLDER [--source SOURCE_FOLDER]"""
import argparse
import os
import re
import shutil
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
    ("run", re.compile(r"run: repo(?:; needs: (.+))?")),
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
    for kind, pattern in KINDS:
        match = pattern.fullmatch(marker)
        if match:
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


def scratch_checkout(temp, args):
    top = Path(temp) / "fwSealcode"
    tracked_copy(args.source, top)
    (top / "build").mkdir()
    (top / "build" / "native").symlink_to(args.build.resolve(), target_is_directory=True)
    return top


def bash(code, top, env):
    return subprocess.run(["bash", "-e", "-o", "pipefail", "-c", code], cwd=top, env=env,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          stdin=subprocess.DEVNULL, timeout=300)


def run_in_repo(code, args, env):
    with tempfile.TemporaryDirectory() as temp:
        proc = bash(code, scratch_checkout(temp, args), env)
        if proc.returncode != 0:
            return "status %d\n%s" % (proc.returncode, proc.stdout)
    return None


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
    args = parser.parse_args()
    env = dict(os.environ, PATH=str(args.bin.resolve()) + os.pathsep + os.environ["PATH"])
    failures = []
    counts = {}
    for path in documents(args.source):
        name = path.relative_to(args.source)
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
            missing = [tool for tool in (argument or "").split()
                       if kind == "run" and not shutil.which(tool)]
            if missing:
                print("SKIP %s: %s not found" % (where, ", ".join(missing)))
                kind = "skipped"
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
    for failure in failures:
        print("FAIL", failure)
    print("blocks: %s; %d failures" % (", ".join("%d %s" % (n, k) for k, n in sorted(counts.items())),
                                       len(failures)))
    return 1 if failures or counts.get("recipe", 0) < 2 else 0


if __name__ == "__main__":
    sys.exit(main())
