#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Black-box suite: runs the built fwSealcode as a user would.

Every case runs in a fresh temporary folder and checks stdout, stderr, the exit
status and every file left behind, byte for byte. The same cases run against
the native build and, under Wine, against the win32 build; what differs by
platform is kept in PLATFORM below.
"""
import argparse
import concurrent.futures
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent.parent
USAGE = (HERE / "expected" / "usage.txt").read_bytes()
HELP = (HERE / "expected" / "help.txt").read_bytes()

sys.path.insert(0, str(ROOT / "tests"))
import model  # noqa: E402  (the expected files, computed from the format)
import wine  # noqa: E402

# Everything that differs between the builds: the system's message texts and
# which cases apply.
PLATFORM = {
    "native": {
        "not_found": "No such file or directory",
        "quote_in_name": "No such file or directory",
        "rename_onto_dir": "Is a directory",
        "backslash_separates": False,
        # Names that Windows would rewrite are refused there, and made here.
        "rewritten_name": None,
        "permission_denied": "Permission denied",
        "rename_onto_read_only": None,  # POSIX replaces a read-only file of the final name
        "skip": {"drive_root_name": "C:\\ names a drive only on Windows"},
    },
    "win32": {
        "not_found": "File not found.",
        "quote_in_name": "Invalid name.",  # Windows names cannot hold a double quote
        "rename_onto_dir": "Access denied.",
        "backslash_separates": True,
        "rewritten_name": "Windows drops a dot or a space at the end of a name",
        "permission_denied": "Access denied.",
        # Windows itself refuses with "Access is denied."; Wine replaces the file.
        "rename_onto_read_only": None,
        "skip": {
            "fifo_at_provisional": "a FIFO is a POSIX file",
            "file_size_limit": "RLIMIT_FSIZE is a POSIX limit",
            # Windows symlinks are reparse points, which the run sees and removes
            # (unit-tested); Wine 8 shows a Unix symlink as the file it leads to.
            "symlink_elsewhere_at_provisional": "Wine hides Unix symlinks from Windows programs",
            "dangling_symlink_at_provisional": "Wine hides Unix symlinks from Windows programs",
            "pipe_input_short_reads": "/dev/stdin is a POSIX name",
            "fifo_input": "a FIFO is a POSIX file",
            "root_name_is_a_directory": "a POSIX root name; win32 has its own C:\\ case",
            "streams_2_build": "Wine's own server link breaks when fd 0 and 1 are both closed",
            "streams_2_fatal": "Wine's own server link breaks when fd 0 and 1 are both closed",
            "streams_2_usage": "Wine's own server link breaks when fd 0 and 1 are both closed",
        },
    },
}

ABC = b"abc"


def usage_error(message):
    return message.encode() + b"\n" + USAGE


def panic(text, *calls):
    return ("panic: " + text + "\n\n" + "".join(c + "\n" for c in calls)).encode()


def report(name, size, method, tag):
    return f"{name} {size} {method} {tag}\n".encode()


class Case:
    def __init__(self, name, args, status=0, stdout=b"", stderr=b"", files=None, after=None,
                 setup=None, renamed_program=False, streams=None, own_drive=False,
                 unprivileged=False, stdin=None, file_size_limit=None):
        self.name = name
        self.args = args
        self.status = status
        self.stdout = stdout
        self.stderr = stderr
        self.files = files or {}  # created before the run; None marks a directory
        self.after = after if after is not None else dict(self.files)  # the whole folder after it
        self.setup = setup  # extra preparation, given the folder
        self.renamed_program = renamed_program  # run a copy of the program under another name
        # Standard streams that fail: {"stdout": "closed" | "full" | "gone", ...}.
        # Their output is then not compared, only the status and the files.
        self.streams = streams or {}
        self.own_drive = own_drive  # Wine: the folder is the root of the current drive
        # Run as a user without root's rights, so that permission bits count;
        # setup then runs after the folder has been handed to that user.
        self.unprivileged = unprivileged
        # (bytes, piece size): fed through a pipe a piece at a time, so that
        # the program's reads come back short.
        self.stdin = stdin
        self.file_size_limit = file_size_limit  # RLIMIT_FSIZE in bytes, as ulimit -f sets it


def cases(text):
    """The table of cases; text maps message keys to this platform's texts."""
    fw = {"fw/app.bin": ABC}
    built = dict(fw, **{"app.bin.sum32[26010000]": ABC + bytes.fromhex("26010000")})
    default_report = report("fw/app.bin", 3, "sum32", "26010000")
    crc_big_file = bytes.fromhex("6162" "9e83486d" "63" "06b9df6f" "352441c2")
    out = []

    # The command line.
    out.append(Case("no_arguments", [], 2, usage_error("[-n|--name] is required")))
    for i, args in enumerate([["-h"], ["--help"], ["extra", "-h"], ["-s", "abc", "--help"],
                              ["-n", "fw/app.bin", "-s", "0x400", "-h"], ["-h=x"]]):
        out.append(Case(f"help_{i}", args, 0, HELP, files=fw))
    for i, (args, message) in enumerate([
        (["--help="], "not enough arguments for -h|--help"),
        (["--name="], "not enough arguments for -n|--name"),
        (["-n"], "not enough arguments for -n|--name"),
        (["-n", "a.bin", "-n", "b.bin"], "[-n|--name] can only be present once"),
        (["--name", "a.bin", "-n", "b.bin"], "[-n|--name] can only be present once"),
        (["-nn", "fw/app.bin"], "[-n|--name] argument: The parameter must follow"),
        (["-N", "fw/app.bin"], "[-n|--name] is required"),
        (["-n", "fw/app.bin", "extra", ""], "unknown arguments extra"),
        (["-n", "fw/app.bin", "-s", "0x400"], "[-s|--section] bad integer value [0x400]"),
        (["-n", "fw/app.bin", "-s", "1_024"], "[-s|--section] bad integer value [1_024]"),
        (["-n", "fw/app.bin", "-s", "2147483648"],
         "[-s|--section] bad integer value [2147483648]"),
        (["-s", "abc"], "[-n|--name] is required"),
    ]):
        out.append(Case(f"argument_error_{i}", args, 2, usage_error(message), files=fw))
    for i, args in enumerate([["-n", "fw/app.bin"], ["--name", "fw/app.bin"],
                              ["--name=fw/app.bin"], ["-n=fw/app.bin"], ["-n", "fw/app.bin", ""],
                              ["-n", "fw/app.bin", "-s", "-5"], ["-n", "fw/app.bin", "-s", "0"],
                              ["-n", "fw/app.bin", "-s", "-2147483648"],
                              ["-n", "fw/app.bin", "-e", "BIG"], ["-n", "fw/app.bin", "-e", "Big"],
                              ["-n", "fw/app.bin", "-e", ""]]):
        out.append(Case(f"name_forms_{i}", args, 0, default_report, files=fw, after=built))
    out.append(Case("value_may_start_with_hyphen", ["-n", "-t"], 0, report("-t", 3, "sum32", "26010000"),
                    files={"-t": ABC},
                    after={"-t": ABC, "-t.sum32[26010000]": ABC + bytes.fromhex("26010000")}))
    out.append(Case("any_order", ["-s", "2", "-e", "big", "-t", "crc32", "-n", "fw/app.bin"], 0,
                    report("fw/app.bin", 3, "crc32", "352441c2"), files=fw,
                    after=dict(fw, **{"app.bin.crc32[352441c2]": crc_big_file})))

    out.append(Case("usage_ignores_program_name", [], 2, usage_error("[-n|--name] is required"),
                    renamed_program=True))
    odd = 'we"ird\\ na"me\\.bin'
    out.append(Case("quotes_and_backslashes_reach_the_message", ["-n", odd], 2, b"",
                    panic(f"open {odd}: " + text["quote_in_name"], "ReadBinFile", "main")))

    # Checksums, layout and names.
    out.append(Case("crc32_little_whole", ["-n", "fw/app.bin", "-t", "crc32"], 0,
                    report("fw/app.bin", 3, "crc32", "c2412435"), files=fw,
                    after=dict(fw, **{"app.bin.crc32[c2412435]": ABC + bytes.fromhex("c2412435")})))
    out.append(Case("sum32_big_blocks_of_one", ["-n", "fw/app.bin", "-e", "big", "-s", "1"], 0,
                    report("fw/app.bin", 3, "sum32", "00000126"), files=fw,
                    after=dict(fw, **{"app.bin.sum32[00000126]": bytes.fromhex(
                        "61" "00000061" "62" "00000062" "63" "00000063" "00000126")})))
    four = {"four.bin": b"abcd"}
    out.append(Case("exact_multiple_of_block", ["-n", "four.bin", "-s", "2"], 0,
                    report("four.bin", 4, "sum32", "8a010000"), files=four,
                    after=dict(four, **{"four.bin.sum32[8a010000]": bytes.fromhex(
                        "6162" "c3000000" "6364" "c7000000" "8a010000")})))
    for i, args in enumerate([[], ["-s", "1024"], ["-t", "crc32"], ["-t", "crc32", "-s", "7"]]):
        method = "crc32" if "crc32" in args else "sum32"
        out.append(Case(f"empty_image_{i}", ["-n", "empty.bin"] + args, 0,
                        report("empty.bin", 0, method, "00000000"), files={"empty.bin": b""},
                        after={"empty.bin": b"", f"empty.bin.{method}[00000000]": bytes(4)}))
    out.append(Case("unknown_method_blocks", ["-n", "fw/app.bin", "-t", "md5", "-s", "1"], 0,
                    report("fw/app.bin", 3, "md5", "00000000"), b"unKown type: md5" * 4, files=fw,
                    after=dict(fw, **{"app.bin.md5[00000000]": b"a\0\0\0\0b\0\0\0\0c\0\0\0\0\0\0\0\0"})))
    out.append(Case("upper_case_method", ["-n", "fw/app.bin", "-t", "CRC32", "-s", "2"], 0,
                    report("fw/app.bin", 3, "CRC32", "00000000"), b"unKown type: CRC32" * 3,
                    files=fw, after=dict(fw, **{"app.bin.CRC32[00000000]": b"ab" + bytes(4) + b"c" + bytes(8)})))
    # A method word that is empty or ends in a dot or a blank: Windows would
    # drop the end of the name and write over app.bin itself.
    here = {"app.bin": ABC * 1000, "release/app.bin": ABC}
    for i, (args, method) in enumerate([(["-t", "", "-n", "app.bin"], ""),
                                        (["-t", ".", "-n", "app.bin"], "."),
                                        (["-t", " ", "-n", "app.bin"], " "),
                                        (["-t", "-n", "app.bin"], ""),
                                        (["-t", "", "-n", "release\\app.bin"], "")]):
        if text["rewritten_name"]:
            out.append(Case(f"rewritten_name_{i}", args, 2, b"",
                            panic(f"open app.bin.{method}: " + text["rewritten_name"], "ReadBinFile",
                                  "main"), files=here))
        elif "release" not in args[-1]:
            out.append(Case(f"rewritten_name_{i}", args, 0,
                            report(args[-1], 3000, method, "00000000"),
                            b"unKown type: " + method.encode(),
                            files=here, after=dict(here, **{f"app.bin.{method}[00000000]":
                                                            here["app.bin"] + bytes(4)})))
    out.append(Case("names_with_blanks_and_chinese", ["-n", "固件 目录/升 级.bin", "-t", "crc32"], 0,
                    report("固件 目录/升 级.bin", 3, "crc32", "c2412435"),
                    files={"固件 目录/升 级.bin": ABC},
                    after={"固件 目录/升 级.bin": ABC,
                           "升 级.bin.crc32[c2412435]": ABC + bytes.fromhex("c2412435")}))
    out.append(Case("backslash_separator", ["-n", "fw\\app.bin"], 0,
                    report("fw\\app.bin", 3, "sum32", "26010000"),
                    files={"fw/app.bin" if text["backslash_separates"] else "fw\\app.bin": ABC},
                    after=(built if text["backslash_separates"] else
                           {"fw\\app.bin": ABC, "app.bin.sum32[26010000]": ABC + bytes.fromhex("26010000")})))

    # Earlier runs.
    out.append(Case("final_file_is_replaced", ["-n", "fw/app.bin"], 0, default_report,
                    files=dict(fw, **{"app.bin.sum32[26010000]": b"old upgrade file"}), after=built))
    out.append(Case("leftover_provisional_is_replaced", ["-n", "fw/app.bin"], 0, default_report,
                    files=dict(fw, **{"app.bin.sum32": b"partial output of an interrupted run"}),
                    after=built))

    # Failures.
    out.append(Case("missing_input", ["-n", "missing.bin"], 2, b"",
                    panic("open missing.bin: " + text["not_found"], "ReadBinFile", "main")))
    out.append(Case("empty_name", ["-n", ""], 2, b"",
                    panic("open : " + text["not_found"], "ReadBinFile", "main")))
    # A directory as input stops the run before the output is opened: an
    # earlier file of the provisional name keeps its bytes, and none is made.
    for mode, args in [("whole", []), ("block", ["-s", "4"])]:
        out.append(Case(f"input_is_directory_{mode}", ["-n", "fw"] + args, 2, b"",
                        panic("read fw: is a directory", "ReadBinFile", "main"),
                        files={"fw": None, "fw.sum32": b"notes\n"},
                        after={"fw": None, "fw.sum32": b"notes\n"}))
        out.append(Case(f"input_is_directory_creates_nothing_{mode}", ["-n", "fw"] + args, 2, b"",
                        panic("read fw: is a directory", "ReadBinFile", "main"),
                        files={"fw": None}, after={"fw": None}))
    out.append(Case("provisional_is_directory", ["-n", "fw/app.bin"], 2, b"",
                    panic("open app.bin.sum32: is a directory", "ReadBinFile", "main"),
                    files=dict(fw, **{"app.bin.sum32": None})))
    out.append(Case("final_name_is_directory", ["-n", "fw/app.bin"], 2,
                    default_report + ("重命名文件出错： rename app.bin.sum32 app.bin.sum32[26010000]: "
                                      + text["rename_onto_dir"] + "\n").encode(),
                    files=dict(fw, **{"app.bin.sum32[26010000]": None}),
                    after=dict(fw, **{"app.bin.sum32[26010000]": None,
                                      "app.bin.sum32": ABC + bytes.fromhex("26010000")})))
    for i, method in enumerate(["x/y", "..\\up"]):
        base = "app.bin." + method
        out.append(Case(f"method_with_separator_{i}", ["-n", "fw/app.bin", "-t", method], 2, b"",
                        panic(f"open {base}: the method word holds a path separator", "ReadBinFile", "main"),
                        files=dict(fw, **{"x": None})))
    # No build allocates a block, so the largest one works everywhere and
    # nothing is emptied first.
    out.append(Case("largest_block", ["-n", "fw/app.bin", "-s", "2147483647"], 0, default_report,
                    files=fw, after=dict(fw, **{"app.bin.sum32[26010000]":
                                                ABC + bytes.fromhex("26010000") * 2})))

    # Whatever waits at the provisional name, nothing is written through it.
    notes = {"notes.txt": b"my notes"}
    link_to_input = panic("open app.bin.sum32: this name leads to the input image", "ReadBinFile",
                          "main")
    out.append(Case("hard_link_to_input_at_provisional", ["-n", "fw/app.bin"], 2, b"", link_to_input,
                    files=fw, after=dict(fw, **{"app.bin.sum32": ABC}),
                    setup=lambda d: os.link(d / "fw/app.bin", d / "app.bin.sum32")))
    out.append(Case("symlink_to_input_at_provisional", ["-n", "fw/app.bin"], 2, b"", link_to_input,
                    files=fw, after=dict(fw, **{"app.bin.sum32": "-> fw/app.bin"}),
                    setup=lambda d: os.symlink("fw/app.bin", d / "app.bin.sum32")))
    out.append(Case("symlink_elsewhere_at_provisional", ["-n", "fw/app.bin"], 0, default_report,
                    files=dict(fw, **notes), after=dict(built, **notes),
                    setup=lambda d: os.symlink("notes.txt", d / "app.bin.sum32")))
    out.append(Case("dangling_symlink_at_provisional", ["-n", "fw/app.bin"], 0, default_report,
                    files=fw, after=built,
                    setup=lambda d: os.symlink("nowhere.txt", d / "app.bin.sum32")))
    out.append(Case("hard_link_elsewhere_at_provisional", ["-n", "fw/app.bin"], 0, default_report,
                    files=dict(fw, **notes), after=dict(built, **notes),
                    setup=lambda d: os.link(d / "notes.txt", d / "app.bin.sum32")))
    # The rename must not replace the image: app.bin a link to an earlier upgrade file.
    earlier = {"app.bin.sum32[26010000]": ABC}
    link_at_final = panic("rename app.bin.sum32 app.bin.sum32[26010000]: this name leads to the "
                          "input image", "ReadBinFile", "main")
    out.append(Case("hard_link_to_input_at_final", ["-n", "app.bin"], 2, b"", link_at_final,
                    files=earlier, after=dict(earlier, **{"app.bin": ABC}),
                    setup=lambda d: os.link(d / "app.bin.sum32[26010000]", d / "app.bin")))
    out.append(Case("symlink_to_input_at_final", ["-n", "app.bin"], 2, b"", link_at_final,
                    files=earlier, after=dict(earlier, **{"app.bin": "-> app.bin.sum32[26010000]"}),
                    setup=lambda d: os.symlink("app.bin.sum32[26010000]", d / "app.bin")))
    out.append(Case("fifo_at_provisional", ["-n", "fw/app.bin"], 2, b"",
                    panic("open app.bin.sum32: not a regular file", "ReadBinFile", "main"),
                    files=fw, after=dict(fw, **{"app.bin.sum32": "fifo"}),
                    setup=lambda d: os.mkfifo(d / "app.bin.sum32")))

    # Inputs that can be read only once: the trailer covers what was read,
    # and every block but the last is full however the reads fall.
    image = bytes(range(256)) * 12  # 3072 bytes
    upgrade = model.upgrade_file(image, "crc32", "little", 1024)
    tag = model.tag(image, "crc32", "little")
    out.append(Case("pipe_input_short_reads", ["-n", "/dev/stdin", "-t", "crc32", "-s", "1024"], 0,
                    report("/dev/stdin", len(image), "crc32", tag),
                    after={f"stdin.crc32[{tag}]": upgrade},
                    stdin=(image, 100)))
    out.append(Case("fifo_input", ["-n", "in.fifo", "-t", "crc32", "-s", "1024"], 0,
                    report("in.fifo", len(image), "crc32", tag),
                    after={"in.fifo": "fifo", f"in.fifo.crc32[{tag}]": upgrade},
                    setup=lambda d: feed_fifo(d / "in.fifo", image, 100)))

    # A file size limit fails the write like a full disk, instead of killing the run.
    big = model.image_bytes(700 * 1024, seed=7)
    out.append(Case("file_size_limit", ["-n", "img.bin", "-t", "crc32", "-s", "1024"], 2, b"",
                    panic("write img.bin.crc32: File too large", "writeBlockBody", "ReadBinFile",
                          "main"),
                    files={"img.bin": big},
                    after={"img.bin": big,
                           "img.bin.crc32": model.upgrade_file(big, "crc32", "little", 1024)[:100 * 1024]},
                    file_size_limit=100 * 1024))
    out.append(Case("root_name_is_a_directory", ["-n", "/"], 2, b"",
                    panic("read /: is a directory", "ReadBinFile", "main"), after={}))
    out.append(Case("drive_root_name", ["-n", "C:\\"], 2, b"",
                    panic("read C:\\: is a directory", "ReadBinFile", "main"),
                    after={}, own_drive=True))

    # Permissions, as a user that root's rights do not cover.
    out.append(Case("provisional_is_read_only", ["-n", "fw/app.bin"], 2, b"",
                    panic("open app.bin.sum32: " + text["permission_denied"], "ReadBinFile", "main"),
                    files=dict(fw, **{"app.bin.sum32": b"kept"}), unprivileged=True,
                    setup=lambda d: os.chmod(d / "app.bin.sum32", 0o444)))
    out.append(Case("folder_not_writable", ["-n", "fw/app.bin"], 2, b"",
                    panic("open app.bin.sum32: " + text["permission_denied"], "ReadBinFile", "main"),
                    files=fw, unprivileged=True, setup=lambda d: os.chmod(d, 0o555)))
    read_only_final = dict(fw, **{"app.bin.sum32[26010000]": b"old"})
    if text["rename_onto_read_only"] is None:
        out.append(Case("final_name_is_read_only", ["-n", "fw/app.bin"], 0, default_report,
                        files=read_only_final, after=built, unprivileged=True,
                        setup=lambda d: os.chmod(d / "app.bin.sum32[26010000]", 0o444)))
    else:
        out.append(Case("final_name_is_read_only", ["-n", "fw/app.bin"], 2,
                        default_report + ("重命名文件出错： rename app.bin.sum32 app.bin.sum32[26010000]: "
                                          + text["rename_onto_read_only"] + "\n").encode(),
                        files=read_only_final, unprivileged=True,
                        after=dict(read_only_final, **{"app.bin.sum32": ABC + bytes.fromhex("26010000")}),
                        setup=lambda d: os.chmod(d / "app.bin.sum32[26010000]", 0o444)))

    # Standard streams that fail: the upgrade file and the status stay the same.
    variants = [{"stdout": "closed"}, {"stderr": "closed"}, {"stdin": "closed", "stdout": "closed"},
                {"stdout": "full"}, {"stderr": "full"}, {"stdout": "gone"}, {"stderr": "gone"},
                {"stdout": "gone", "stderr": "gone"}]
    for i, streams in enumerate(variants):
        out.append(Case(f"streams_{i}_build", ["-n", "fw/app.bin", "-t", "md5", "-s", "1"], 0,
                        files=fw, after=dict(fw, **{"app.bin.md5[00000000]":
                                                    b"a\0\0\0\0b\0\0\0\0c\0\0\0\0\0\0\0\0"}),
                        streams=streams))
        out.append(Case(f"streams_{i}_fatal", ["-n", "missing.bin"], 2, streams=streams))
        out.append(Case(f"streams_{i}_usage", [], 2, streams=streams))
    return out


REDIRECT = {("stdin", "closed"): "<&-", ("stdout", "closed"): ">&-", ("stderr", "closed"): "2>&-",
            ("stdout", "full"): ">/dev/full", ("stderr", "full"): "2>/dev/full"}


def trickle(fd, data, piece):
    """Writes data to fd a piece at a time, pausing between pieces."""
    with os.fdopen(fd, "wb", buffering=0) as out:
        for at in range(0, len(data), piece):
            out.write(data[at:at + piece])
            time.sleep(0.002)


def feed_fifo(path, data, piece):
    os.mkfifo(path)
    threading.Thread(target=lambda: trickle(os.open(path, os.O_WRONLY), data, piece),
                     daemon=True).start()


def start(command, case, folder):
    """Runs the command with the case's standard streams; returns the process."""
    redirects = [REDIRECT[k] for k in case.streams.items() if k in REDIRECT]
    if redirects:
        command = ["sh", "-c", 'exec "$@" ' + " ".join(redirects), "sh"] + command
    pipes = {}
    for stream in ("stdout", "stderr"):
        if case.streams.get(stream) == "gone":
            read_end, write_end = os.pipe()
            os.close(read_end)  # the reader has gone before the first write
            pipes[stream] = write_end
    stdin = subprocess.DEVNULL
    if case.stdin:
        stdin, write_end = os.pipe()
        threading.Thread(target=trickle, args=(write_end, *case.stdin), daemon=True).start()
    limit = None
    if case.file_size_limit:
        limit = lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (case.file_size_limit,) * 2)
    try:
        return subprocess.run(command + case.args, cwd=folder, stdin=stdin, preexec_fn=limit,
                              stdout=pipes.get("stdout", subprocess.PIPE),
                              stderr=pipes.get("stderr", subprocess.PIPE), timeout=120)
    finally:
        for fd in pipes.values():
            os.close(fd)
        if case.stdin:
            os.close(stdin)


def snapshot(folder):
    state = {}
    for path in sorted(folder.rglob("*")):
        rel = path.relative_to(folder).as_posix()
        if path.is_symlink():
            state[rel] = "-> " + os.readlink(path)
        elif path.is_fifo():
            state[rel] = "fifo"
        elif path.is_dir():
            if not any(path.iterdir()):
                state[rel] = None
        else:
            state[rel] = path.read_bytes()
    return state


def normalise(files):
    """Parent folders of listed files are implied; only empty folders are listed."""
    return {k: v for k, v in files.items()
            if v is not None or not any(o.startswith(k + "/") for o in files)}


TESTER = "fwsealcode-tester"


def reachable_by_all(folder):
    """Whether a user with no rights of its own can reach into folder."""
    folder = Path(folder).resolve()
    return all(os.stat(p).st_mode & 0o001 for p in [folder, *folder.parents])


class Tester:
    """A user without root's rights, for the cases where permission bits
    count. It cannot reach a tree in a 0700 folder, so it runs its own copy
    of the program from a folder of its own, with its own home (and Wine
    prefix), all of which go when the suite ends."""

    def __init__(self, platform, command):
        self.platform, self.ids, self.prefix, self.root = platform, None, [], None
        self.command = command
        if os.geteuid() != 0:
            return  # permission bits already count
        if not shutil.which("setpriv"):
            raise OSError("setpriv is missing")
        if subprocess.run(["id", "-u", TESTER], capture_output=True).returncode != 0:
            made = subprocess.run(["useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin",
                                   TESTER], capture_output=True)
            if made.returncode != 0:
                raise OSError("cannot create the user " + TESTER + ": " + made.stderr.decode().strip())
        uid = int(subprocess.run(["id", "-u", TESTER], capture_output=True).stdout)
        gid = int(subprocess.run(["id", "-g", TESTER], capture_output=True).stdout)
        self.ids = (uid, gid)
        temp = tempfile.gettempdir()
        self.root = Path(tempfile.mkdtemp(prefix="fwsealcode-tester.",
                                          dir=temp if reachable_by_all(temp) else "/tmp"))
        os.chmod(self.root, 0o755)
        home, programs = self.root / "home", self.root / "programs"
        programs.mkdir(mode=0o755)
        home.mkdir()
        os.chown(home, uid, gid)
        # The program, and Wine's wrapper script, copied where the user reaches them.
        ours = {str(ROOT / "tools" / "wine-run"), command[-1]}
        self.command = []
        for part in command:
            if part in ours:
                copy = programs / os.path.basename(part)
                shutil.copy2(part, copy)
                os.chmod(copy, 0o755)
                part = str(copy)
            self.command.append(part)
        self.prefix = ["setpriv", f"--reuid={uid}", f"--regid={gid}", "--clear-groups", "env",
                       f"HOME={home}", f"TMPDIR={home}"]
        if platform == "win32":
            # Wine wants a prefix owned by the user who runs it.
            wineprefix = home / "wine"
            self.prefix.append(f"WINEPREFIX={wineprefix}")
            subprocess.run(self.prefix + [str(programs / "wine-run"), "wineboot", "--init"],
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=600)

    def folder_root(self, workdir_root):
        return self.root if self.root else workdir_root

    def close(self):
        if self.root is None:
            return
        if self.platform == "win32" and (self.root / "home" / "wine").is_dir():
            # The user's Wine server ends first; its folder is in the user's TMPDIR.
            subprocess.run(self.prefix + ["wineserver", "-k"], capture_output=True, timeout=120)
            subprocess.run(self.prefix + ["wineserver", "-w"], capture_output=True, timeout=120)
        shutil.rmtree(self.root, ignore_errors=True)


def run_case(case, command, workdir_root, tester, renamed):
    root = tester.folder_root(workdir_root) if case.unprivileged else workdir_root
    folder = Path(tempfile.mkdtemp(prefix=case.name + ".", dir=root))
    try:
        for rel, content in case.files.items():
            path = folder / rel
            if content is None:
                path.mkdir(parents=True, exist_ok=True)
            else:
                path.parent.mkdir(parents=True, exist_ok=True)
                path.write_bytes(content)
        if case.unprivileged:
            if tester.ids:
                for path in [folder, *folder.rglob("*")]:
                    os.lchown(path, *tester.ids)
            command = tester.prefix + tester.command
        if case.setup:
            case.setup(folder)
        if case.renamed_program:
            command = command[:-1] + [renamed]
        inputs = {rel: (folder / rel).stat().st_mtime_ns for rel, c in case.files.items()
                  if isinstance(c, bytes) and (folder / rel).exists()}
        drive = Path(os.environ["WINEPREFIX"]) / "dosdevices" / "m:" if case.own_drive else None
        if drive:
            # Wine takes the most specific drive as the current one, so the
            # root of the current drive is this folder and not the host's /.
            drive.unlink(missing_ok=True)
            drive.symlink_to(folder)
        try:
            proc = start(command, case, folder)
        finally:
            if drive:
                drive.unlink()
        problems = []
        if proc.returncode != case.status:
            problems.append(f"status {proc.returncode}, expected {case.status}")
        if not case.streams and proc.stdout != case.stdout:
            problems.append(f"stdout {proc.stdout!r}\n   expected {case.stdout!r}")
        if not case.streams and proc.stderr != case.stderr:
            problems.append(f"stderr {proc.stderr!r}\n   expected {case.stderr!r}")
        state = snapshot(folder)
        if state != normalise(case.after):
            problems.append(f"files {state!r}\n   expected {normalise(case.after)!r}")
        # No file keeps space set aside past its end, however the run ended.
        for path in folder.rglob("*"):
            if path.is_file() and not path.is_symlink():
                st = path.stat()
                if st.st_blocks * 512 > st.st_size + 64 * 1024:
                    problems.append(f"{path.name} takes {st.st_blocks * 512} bytes for {st.st_size}")
        for rel, mtime in inputs.items():
            path = folder / rel
            if path.exists() and not path.is_symlink() and path.stat().st_mtime_ns != mtime and \
                    case.after.get(rel) == case.files[rel]:
                problems.append(f"{rel} was touched")
        return problems
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def console_problems(command, platform):
    """Under a pseudo-terminal Wine gives the program a real console, so the
    help text goes through the wide console call and must arrive intact."""
    if not shutil.which("script"):
        return ["script (util-linux) is missing"]
    line = " ".join("'" + part + "'" for part in command + ["-h"])
    proc = subprocess.run(["script", "-qec", line, "/dev/null"], capture_output=True,
                          stdin=subprocess.DEVNULL, timeout=120)
    shown = proc.stdout.replace(b"\r", b"")
    for escape in (b"\x1b[?25l", b"\x1b[?25h"):  # cursor hiding by Wine's console
        shown = shown.replace(escape, b"")
    if proc.returncode != 0 or shown != HELP:
        return [f"console output {shown!r} (status {proc.returncode}) on {platform}"]
    return []


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--platform", choices=sorted(PLATFORM), required=True)
    parser.add_argument("--exe", required=True)
    parser.add_argument("-k", help="run only cases whose name holds this text")
    parser.add_argument("--valgrind", action="store_true",
                        help="run every case under valgrind's memcheck; any error fails it")
    opts = parser.parse_args()

    exe = str(Path(opts.exe).resolve())
    command = wine.command_prefix(opts.platform) + [exe]
    text = dict(PLATFORM[opts.platform])
    if opts.valgrind:
        command = ["valgrind", "-q", "--error-exitcode=99", "--leak-check=full",
                   "--errors-for-leak-kinds=definite"] + command
        text["skip"] = dict(text["skip"],
                            **{f"streams_1_{kind}": "valgrind itself needs standard error"
                               for kind in ("build", "fatal", "usage")})
    every_case = cases(text)
    applicable = [c for c in every_case if c.name not in text["skip"]]
    skipped = len(every_case) - len(applicable)
    for name, reason in sorted(text["skip"].items()):
        print(f"skip {name} ({opts.platform}): {reason}")
    selected = [c for c in applicable if not opts.k or opts.k in c.name]

    workdir_root = tempfile.mkdtemp(prefix="fwsealcode-blackbox.")
    tester = None
    failed = 0
    try:
        try:
            tester = Tester(opts.platform, command)
        except OSError as error:
            for case in [c for c in selected if c.unprivileged]:
                print(f"skip {case.name} ({opts.platform}): cannot drop root's rights: {error}")
                selected.remove(case)
                skipped += 1
        # Programs are copied before any case runs: a copy written while
        # another thread forks can be held open for writing by that child,
        # and running it then fails with ETXTBSY.
        renamed = os.path.join(workdir_root, "my tool" + Path(exe).suffix)
        shutil.copy2(exe, renamed)
        with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
            results = pool.map(lambda c: (c, run_case(c, command, workdir_root, tester, renamed)), selected)
            for case, problems in results:
                if problems:
                    failed += 1
                    print(f"FAIL {case.name} ({opts.platform}) args={case.args!r}")
                    for p in problems:
                        print("   " + p)
    finally:
        if tester:
            tester.close()
        shutil.rmtree(workdir_root, ignore_errors=True)
    if not opts.k and not opts.valgrind:
        problems = console_problems(command, opts.platform)
        selected.append("console")
        if problems:
            failed += 1
            print("FAIL console\n   " + "\n   ".join(problems))
    print(f"blackbox ({opts.platform}): {len(selected) - failed} passed, {failed} failed, "
          f"{skipped} skipped")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
