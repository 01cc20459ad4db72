#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Black-box tests of fwSealcheck against files built by an independent model
(tests/model.py): valid files of every layout, files with each kind of fault,
bad inputs, and the exit statuses."""
import argparse
import json
import os
import resource
import stat
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests"))
import model  # noqa: E402
import wine  # noqa: E402
from expect import expect, failures  # noqa: E402


class Checker:
    def __init__(self, exe, platform, folder):
        self.command = wine.command_prefix(platform) + [os.path.abspath(exe)]
        self.folder = folder

    def run(self, *args, timeout=300):
        proc = subprocess.run(self.command + list(args), cwd=self.folder, capture_output=True,
                              stdin=subprocess.DEVNULL, timeout=timeout)
        return proc.returncode, proc.stdout.decode("utf-8", "replace").replace("\r\n", "\n"), \
            proc.stderr.decode("utf-8", "replace")

    def json(self, *args):
        status, out, err = self.run("--json", *args)
        lines = [json.loads(line) for line in out.splitlines()]
        return status, lines, err


def write(folder, name, data):
    (folder / name).write_bytes(data)
    return name


def valid_files_are_found(checker, folder):
    """Every layout verifies with its parameters given, and is found without
    them: the model's parameters are the answer or among those listed."""
    for method in ("sum32", "crc32"):
        for order in ("little", "big"):
            for block in (0, 1, 7, 1024):
                for length in (0, 1, 6, 7, 8, 1024, 1025, 3000):
                    image = model.image_bytes(length, seed=length + block)
                    name = write(folder, "f%d-%d-%s-%s.bin" % (length, block, method, order),
                                 model.upgrade_file(image, method, order, block))
                    what = "%s %s B=%d L=%d" % (method, order, block, length)
                    status, [report], _ = checker.json("-t", method, "-e", order, "-s", str(block), name)
                    expect(status == 0 and report["ok"], what + " with parameters: " + str(report))
                    expect(report.get("image_length") == length, what + " image length")
                    status, [report], _ = checker.json(name)
                    layouts = [report] + report["also_valid"]
                    # One full block is the same file for any larger block size.
                    found = [(l["method"], l["order"], l["block_size"]) for l in layouts]
                    wanted = (method, order, block if not (0 < length <= block) else length)
                    if length == 0:
                        wanted = (method, order, 0)
                    expect(status == 0 and report["ok"] and wanted in found,
                           what + " found as " + str(found))
                    if length >= 8 and not (0 < length <= block):
                        expect(len(found) == 1, what + " is not ambiguous: " + str(found))
                    os.remove(folder / name)


def faults_are_named(checker, folder):
    image = model.image_bytes(3000)
    good = model.upgrade_file(image, "crc32", "big", 1024)
    write(folder, "app.bin", image)
    name = write(folder, model.final_name("app.bin", image, "crc32", "big"), good)
    status, out, _ = checker.run(name)
    expect((status, out) == (0, name + ": OK crc32 big, blocks of 1024, image 3000 bytes in 3 blocks, "
                                       "tag " + model.tag(image, "crc32", "big") + "\n"), "OK line: " + out)

    params = ["-t", "crc32", "-e", "big", "-s", "1024"]
    broken = bytearray(good)
    broken[1028 + 5] ^= 0x01  # block 1
    write(folder, "broken.crc32", bytes(broken))
    status, [report], _ = checker.json(*params, "broken.crc32")
    block1 = image[1024:2048]
    changed = bytearray(block1)
    changed[5] ^= 1
    stored = model.field(model.checksum("crc32", block1), "big").hex()
    computed = model.field(model.checksum("crc32", bytes(changed)), "big").hex()
    faults = [(f["kind"], f.get("block"), f.get("offset"), f.get("stored"), f.get("computed"))
              for f in report["faults"]]
    expect(status == 1 and faults[0] == ("block", 1, 2052, stored, computed), "block fault: %s" % faults)
    expect(faults[1][:3] == ("trailer", None, 3012), "trailer fault: %s" % faults)
    status, out, _ = checker.run(*params, "broken.crc32")
    expect(status == 1 and "block 1 at offset 2052: stored %s, computed %s" % (stored, computed) in out, out)

    # A wrong tag in the name, and a byte too many.
    wrong = name.replace("[", "[0").replace("]", "")[:-1] + "]"
    shutil.copy(folder / name, folder / wrong)
    status, [report], _ = checker.json(wrong)
    expect(status == 1 and [f["kind"] for f in report["faults"]] == ["tag"], "tag fault: %s" % report)
    # Cut inside a checksum: no image gives that length in blocks of 1024.
    write(folder, "cut.crc32", good[:2 * 1028 + 6])
    status, [report], _ = checker.json(*params, "cut.crc32")
    expect(status == 1 and report["faults"][0]["kind"] == "length", "length fault: %s" % report)
    status, [report], _ = checker.json("cut.crc32")
    expect(status == 1 and not report["ok"], "a cut file is not valid: %s" % report)

    # Ten faults are listed, and the rest counted.
    ruined = bytearray(model.upgrade_file(image[:40], "sum32", "little", 1))
    for i in range(0, len(ruined) - 4, 5):
        ruined[i] ^= 0xFF
    write(folder, "ruined.sum32", bytes(ruined))
    status, [report], _ = checker.json("-e", "little", "-s", "1", "ruined.sum32")
    expect(status == 1 and len(report["faults"]) == 10 and report["more_faults"] == 31,
           "ten faults and a count: %d %s" % (len(report["faults"]), report["more_faults"]))
    status, out, _ = checker.run("-e", "little", "-s", "1", "ruined.sum32")
    expect(out.endswith("; and 31 more faults\n"), out)

    # The image given, and one that differs at a known offset.
    other = bytearray(image)
    other[2500] ^= 0x40
    write(folder, "other.bin", bytes(other))
    write(folder, "short.bin", image[:2000])
    status, [report], _ = checker.json("-n", "app.bin", name)
    expect(status == 0 and report["image"]["first_difference"] is None, "same image: %s" % report)
    for img, offset in (("other.bin", 2500), ("short.bin", 2000)):
        status, [report], _ = checker.json("-n", img, name)
        expect(status == 1 and report["image"]["first_difference"] == offset
               and report["faults"][0]["kind"] == "image", "image %s: %s" % (img, report))


def large_files_in_parts(checker, folder):
    """Large enough for the threads that check parts of a file side by side:
    the parts' results must join up, fault numbers included."""
    image = model.image_bytes(40 << 20, seed=5)
    good = model.upgrade_file(image, "crc32", "big", 4096)
    name = write(folder, "large.crc32", good)
    status, [report], _ = checker.json(name)
    expect(status == 0 and (report["method"], report["order"], report["block_size"]) == ("crc32", "big", 4096)
           and report["also_valid"] == [], "large file found: %s" % report)
    broken = bytearray(good)
    for block in (3, 5000, 9000):
        broken[block * 4100 + 17] ^= 0x80
    write(folder, name, bytes(broken))
    status, [report], _ = checker.json("-t", "crc32", "-e", "big", "-s", "4096", name)
    expect(status == 1 and [f.get("block") for f in report["faults"]] == [3, 5000, 9000, None],
           "large file faults: %s" % report["faults"])
    whole = write(folder, "large.sum32", model.upgrade_file(image, "sum32", "little", 0))
    status, [report], _ = checker.json(whole)
    expect(status == 0 and report["block_size"] == 0, "large whole file: %s" % report)
    os.remove(folder / name)
    os.remove(folder / whole)


def extraction(checker, folder):
    image = model.image_bytes(5000, seed=9)
    name = write(folder, "ex.sum32", model.upgrade_file(image, "sum32", "little", 7))
    status, out, err = checker.run("--extract", "ex.out", name)
    expect(status == 0 and (folder / "ex.out").read_bytes() == image, "extract: %s %s" % (out, err))
    # Over an existing file: replaced. Never over an input.
    status, _, _ = checker.run("--extract", "ex.out", name)
    expect(status == 0 and (folder / "ex.out").read_bytes() == image, "extract again")
    before = (folder / name).read_bytes()
    status, _, err = checker.run("--extract", name, name)
    expect(status == 2 and (folder / name).read_bytes() == before, "extract over the input: " + err)
    status, _, err = checker.run("-n", "ex.out", "--extract", "ex.out", name)
    expect(status == 2 and (folder / "ex.out").read_bytes() == image, "extract over the image: " + err)
    # An invalid file leaves nothing behind.
    broken = bytearray(before)
    broken[3] ^= 1
    write(folder, "bad.sum32", bytes(broken))
    status, _, _ = checker.run("-e", "little", "-s", "7", "--extract", "bad.out", "bad.sum32")
    expect(status == 1 and not (folder / "bad.out").exists(), "no extraction from a broken file")
    leftovers = [p.name for p in folder.iterdir() if "fwSealcheck-" in p.name]
    expect(leftovers == [], "temporary files left: %s" % leftovers)


def adversary(checker, folder, platform):
    """What was once got wrong: a valid file called INVALID, a FIFO or a device
    turned into a regular file, -s read as octal, a size limit, long names."""
    native = platform != "win32"
    image = model.image_bytes(5000, seed=21)
    name = write(folder, "v.bin.crc32", model.upgrade_file(image, "crc32", "little", 1024))

    # A valid file is never INVALID, however its image starts.
    for zeros in (16, 64, 1000):
        for method, block in (("sum32", 1024), ("sum32", 0), ("crc32", 256)):
            img = bytes(zeros) + image
            file = write(folder, model.final_name("z.bin", img, method, "little"),
                         model.upgrade_file(img, method, "little", block))
            status, [report], _ = checker.json(file)
            layouts = [(l["method"], l["block_size"]) for l in [report] + report["also_valid"]]
            expect(status == 0 and report["ok"] and (method, block) in layouts,
                   "%d zeros, %s B=%d: %s" % (zeros, method, block, report))
            os.remove(folder / file)

    # -s is read as fwSealcode reads it.
    for value, status, text in [("01024", 0, "OK crc32 little, blocks of 1024"),
                                ("+1024", 0, "OK crc32 little, blocks of 1024"),
                                ("0x400", 2, "[-s|--section] bad integer value [0x400]"),
                                ("1_024", 2, "[-s|--section] bad integer value [1_024]"),
                                ("2147483648", 2, "[-s|--section] bad integer value [2147483648]"),
                                ("08", 1, "blocks of 8")]:
        got, out, err = checker.run("-s", value, name)
        expect(got == status and text in out + err, "-s %s: %d %r %r" % (value, got, out, err))

    # Texts.
    write(folder, "one.crc32", b"x")
    got, _, err = checker.run("one.crc32")
    expect(got == 2 and "1 byte: too short" in err, "one byte: " + err)

    # OUT that is not a regular file is refused and left as it was.
    (folder / "outdir").mkdir()
    got, _, err = checker.run("--extract", "outdir", name)
    expect(got == 2 and "is a directory" in err and (folder / "outdir").is_dir(), "extract onto a dir: " + err)
    targets = []
    if native:
        os.mkfifo(folder / "out.fifo")
        targets.append(str(folder / "out.fifo"))
        if os.geteuid() == 0:
            os.mknod(folder / "out.dev", 0o600 | stat.S_IFCHR, os.makedev(1, 3))
            targets.append(str(folder / "out.dev"))  # never the system's own devices
    for target in targets:
        mode = os.stat(target).st_mode
        got, out, err = checker.run("--extract", target, name)
        expect(got == 2 and "not a regular file" in err and os.stat(target).st_mode == mode,
               "extract onto %s: %d %r %r" % (target, got, out, err))
    if native:
        # A FIFO as FILE is refused at once.
        os.mkfifo(folder / "in.fifo")
        try:
            got, _, err = checker.run("in.fifo", timeout=10)
            expect(got == 2 and "not a regular file" in err, "FIFO as FILE: " + err)
        except subprocess.TimeoutExpired:
            expect(False, "FIFO as FILE hangs")
        # A link at OUT is replaced, and what it leads to stays.
        write(folder, "precious", b"keep")
        os.symlink("precious", folder / "link.out")
        got, _, err = checker.run("--extract", "link.out", name)
        expect(got == 0 and not (folder / "link.out").is_symlink()
               and (folder / "link.out").read_bytes() == image
               and (folder / "precious").read_bytes() == b"keep", "extract onto a link: " + err)
        # A file size limit: a message, status 2, and no temporary file.
        big = model.image_bytes(700 * 1024, seed=3)
        write(folder, "big.sum32", model.upgrade_file(big, "sum32", "little", 0))
        limit = lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (100 * 1024,) * 2)
        proc = subprocess.run(checker.command + ["--extract", "big.out", "big.sum32"], cwd=folder,
                              capture_output=True, stdin=subprocess.DEVNULL, timeout=60, preexec_fn=limit)
        leftovers = [p.name for p in folder.iterdir() if "fwSealcheck-" in p.name]
        expect(proc.returncode == 2 and b"File too large" in proc.stderr and leftovers == []
               and not (folder / "big.out").exists(),
               "size limit: %d %r %s" % (proc.returncode, proc.stderr, leftovers))

    if not native:
        # Windows programs expand their own wildcards, as cmd leaves them.
        got, out, err = checker.run("v.bin.crc*")
        expect(got == 0 and out.startswith("v.bin.crc32: OK"), "a wildcard: %d %r %r" % (got, out, err))
        got, _, err = checker.run("nothing*.crc32")
        expect(got == 2 and "no file matches nothing*.crc32" in err, "a wildcard that matches nothing: " + err)
        wildcards_on_another_drive(checker, folder, image)

    # A long OUT: the temporary name is no longer than it.
    long_name = "l" * 244
    got, _, err = checker.run("--extract", long_name, name)
    expect(got == 0 and (folder / long_name).read_bytes() == image, "extract to a long name: " + err)

    # To standard output, and only from a file that verified.
    proc = subprocess.run(checker.command + ["--extract", "-", name], cwd=folder, capture_output=True,
                          stdin=subprocess.DEVNULL, timeout=60)
    expect(proc.returncode == 0 and proc.stdout == image and b"OK" in proc.stderr,
           "extract to stdout: %d %r" % (proc.returncode, proc.stderr))
    broken = bytearray(model.upgrade_file(image, "crc32", "little", 1024))
    broken[4000] ^= 1
    write(folder, "broken.bin.crc32", bytes(broken))
    proc = subprocess.run(checker.command + ["-s", "1024", "--extract", "-", "broken.bin.crc32"],
                          cwd=folder, capture_output=True, stdin=subprocess.DEVNULL, timeout=60)
    expect(proc.returncode == 1 and proc.stdout == b"", "no image of a broken file on stdout")


def hostile_extraction(checker, folder, platform):
    """OUT where a rename would do harm, an extraction that cannot tell which
    image, runs killed midway, and the leftovers of runs killed earlier."""
    native = platform != "win32"
    image = model.image_bytes(5000, seed=5)
    name = write(folder, "h.bin.crc32", model.upgrade_file(image, "crc32", "little", 1024))

    # Several layouts fit and give different images: no extraction, unless -s picks one.
    write(folder, "zeros.sum32", bytes(4096))
    got, _, err = checker.run("--extract", "z.out", "zeros.sum32")
    expect(got == 2 and "cannot tell which image to extract" in err and "give -s, -t and -e" in err
           and not (folder / "z.out").exists(), "an ambiguous extraction: %d %r" % (got, err))
    got, _, err = checker.run("-s", "0", "--extract", "z.out", "zeros.sum32")
    expect(got == 0 and (folder / "z.out").read_bytes() == bytes(4092), "picked by -s: " + err)

    # The leftover of a killed run goes; what is not one stays.
    write(folder, ".fwSealcheck-999999", bytes(1000))
    write(folder, ".fwSealcheck-mine", b"keep")
    got, _, err = checker.run("--extract", "h.out", name)
    expect(got == 0 and not (folder / ".fwSealcheck-999999").exists()
           and (folder / ".fwSealcheck-mine").read_bytes() == b"keep", "a killed run's leftover: " + err)
    os.remove(folder / ".fwSealcheck-mine")
    if not native:
        return
    # One that a living run holds stays.
    import fcntl
    with open(folder / ".fwSealcheck-999998", "wb") as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        got, _, err = checker.run("--extract", "h.out", name)
        expect(got == 0 and (folder / ".fwSealcheck-999998").exists(), "a living run's file: " + err)
    os.remove(folder / ".fwSealcheck-999998")

    # Links to what standard output is are written through, never replaced.
    for link in ("/proc/self/fd/1", "/dev/fd/1"):
        proc = subprocess.run(checker.command + ["--extract", link, name], cwd=folder,
                              capture_output=True, stdin=subprocess.DEVNULL, timeout=60)
        expect(proc.returncode == 0 and proc.stdout == image and b"OK" in proc.stderr,
               "extract to %s: %d %r" % (link, proc.returncode, proc.stderr))
    if os.geteuid() == 0 and shutil.which("unshare"):
        # As root, in a /dev of its own: /dev/stdout stays the system's link,
        # whether standard output is a pipe or a file, and nothing is made in /dev.
        script = ('mount -t tmpfs none /dev && ln -s /proc/self/fd/1 /dev/stdout && '
                  'ln -s /dev/null /dev/null-link && '
                  '"$@" --extract /dev/stdout %s > piped.out && test -L /dev/stdout && '
                  '"$@" --extract /dev/stdout %s | cat > through-pipe.out && test -L /dev/stdout && '
                  '{ ! "$@" --extract /dev/null-link %s; } && test -L /dev/null-link && '
                  '{ ! "$@" --extract /dev/new.bin %s; } && test "$(ls -A /dev | wc -l)" = 2'
                  % ((name,) * 4))
        proc = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c", script,
                               "sh"] + checker.command, cwd=folder, capture_output=True,
                              stdin=subprocess.DEVNULL, timeout=120)
        # No mount namespace of its own here (a container, or a chroot whose
        # root is no mount point): nothing to test the private /dev in.
        if (b"unshare failed" in proc.stderr or b"Operation not permitted" in proc.stderr or
                b"cannot change root filesystem propagation" in proc.stderr):
            print("skip a private /dev: " + proc.stderr.decode(errors="replace").strip())
        else:
            expect(proc.returncode == 0 and (folder / "piped.out").read_bytes() == image
                   and (folder / "through-pipe.out").read_bytes() == image,
                   "a private /dev: %d %r" % (proc.returncode, proc.stderr))

    # Killed at any moment, an extraction leaves nothing beside OUT.
    big = model.image_bytes(16 << 20, seed=9)
    write(folder, "kill.sum32", model.upgrade_file(big, "sum32", "little", 4096))
    import signal
    import time
    for delay in (0.0, 0.02, 0.05, 0.1, 0.15, 0.2, 0.3, 0.5):
        for sig in (signal.SIGKILL, signal.SIGTERM):
            proc = subprocess.Popen(checker.command + ["-s", "4096", "--extract", "kill.out",
                                                       "kill.sum32"], cwd=folder,
                                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)
            time.sleep(delay)
            proc.send_signal(sig)
            proc.wait()
            left = [p.name for p in folder.iterdir() if p.name.startswith(".fwSealcheck-")]
            expect(left == [], "killed by %s after %.2f s: %s" % (sig.name, delay, left))
            for p in left:
                os.remove(folder / p)


def another_drive(target):
    """A Wine drive that leads to the folder, on a letter no other run holds:
    (letter, link), or None when all are taken. A link to a folder that has
    gone was left by a killed run, and its letter is free."""
    devices = Path(os.environ["WINEPREFIX"]) / "dosdevices"
    for letter in "yxwvutsrqponlkjihgfed".replace("m", ""):  # tests/blackbox takes m:
        link = devices / (letter + ":")
        if link.is_symlink() and not link.exists() and "fwsealcheck-" in os.readlink(link):
            link.unlink(missing_ok=True)
        try:
            link.symlink_to(target)  # fails if another run holds the letter
            return letter.upper(), link
        except FileExistsError:
            continue
    return None


def wildcards_on_another_drive(checker, folder, image):
    """A match is opened on the drive the pattern names, also when the pattern
    is relative to that drive's current folder, and not in the current folder,
    where a broken file of the same name lies."""
    (folder / "drive" / "sub").mkdir(parents=True)
    write(folder / "drive", "d.bin.crc32", model.upgrade_file(image, "crc32", "little", 1024))
    write(folder / "drive" / "sub", "d.bin.crc32", model.upgrade_file(image, "crc32", "big", 1024))
    write(folder, "d.bin.crc32", b"broken" * 10)
    made = another_drive(folder / "drive")
    if made is None:
        expect(False, "no free drive letter in " + os.environ["WINEPREFIX"])
        return
    drive, link = made
    on = lambda text: text.replace("X:", drive + ":")
    try:
        exe = subprocess.run(checker.command[:-1] + ["winepath", "-w", checker.command[-1]],
                             capture_output=True, text=True).stdout.strip()
        # Through cmd, whose cd without /d sets the drive's current folder and
        # leaves the current drive as it is.
        for pattern, before, shown, order in [
            ("X:d.bin.crc*", [], "X:d.bin.crc32", "little"),
            ("X:\\sub\\d.*", [], "X:\\sub\\d.bin.crc32", "big"),
            ("X:sub\\d.bin.crc3?", [], "X:sub\\d.bin.crc32", "big"),
            ("X:d.bin.crc*", ["cd", "X:\\sub", "&"], "X:d.bin.crc32", "big"),
        ]:
            line = [on(word) for word in before] + [exe, on(pattern)]
            proc = subprocess.run(checker.command[:-1] + ["cmd", "/c"] + line, cwd=folder,
                                  capture_output=True, stdin=subprocess.DEVNULL, timeout=60)
            out = proc.stdout.decode("utf-8", "replace").replace("\r\n", "\n")
            expect(proc.returncode == 0 and out.startswith(on(shown) + ": OK crc32 " + order),
                   "%s: %d %r %r" % (" ".join(line), proc.returncode, out, proc.stderr))
    finally:
        link.unlink()


def bad_input_and_statuses(checker, folder, platform):
    write(folder, "empty.crc32", b"")
    write(folder, "three.crc32", b"abc")
    write(folder, "x.crc32[zz]", model.upgrade_file(b"abc", "crc32", "little", 0))
    (folder / "adir").mkdir()
    ok = write(folder, "ok.sum32", model.upgrade_file(b"abc", "sum32", "little", 0))
    bad = write(folder, "bad2.sum32", model.upgrade_file(b"abc", "sum32", "little", 0)[:-1] + b"\1")
    for args, status, text in [
        (["empty.crc32"], 2, "empty"),
        (["three.crc32"], 2, "too short"),
        (["adir"], 2, "is a directory"),
        (["missing.crc32"], 2, "open"),
        # A name from outside reaches the terminal escaped.
        (["x\x1b[2J.crc32"], 2, "x\\x1b[2J.crc32: open"),
        (["x.crc32[zz]"], 2, "give -t"),
        (["-t", "md5", ok], 2, "md5"),
        (["-s", "x", ok], 2, ""),
        (["--extract", "o", ok, ok], 2, "exactly one FILE"),
        ([], 2, "FILE"),
        ([ok, bad], 1, ""),
        ([ok, bad, "missing.crc32"], 2, ""),
        ([ok, ok], 0, ""),
    ]:
        got, out, err = checker.run(*args)
        expect(got == status and text in err, "%s: status %d, %r" % (args, got, err))
        got, out, err = checker.run("-q", *args) if args else (2, "", "")
        expect(got == status and (out == "" or not args), "-q %s: %d %r" % (args, got, out))
    status, lines, _ = checker.json(ok, "missing.crc32")
    expect(status == 2 and lines[0]["ok"] and "error" in lines[1], "json with an error: %s" % lines)
    if platform != "win32":  # no control bytes in a Windows name
        escaped = write(folder, "e\x1b[2J.sum32", model.upgrade_file(b"abc", "sum32", "little", 0))
        status, out, _ = checker.run(escaped)
        expect(status == 0 and out.startswith("e\\x1b[2J.sum32: OK"), "an escaped name: %r" % out)
    status, out, _ = checker.run("--help")
    expect(status == 0 and "--extract" in out and "FILE" in out, "help")
    status, out, _ = checker.run("--version")
    expect(status == 0 and out.startswith("fwSealcheck "), "version: " + out)
    if platform != "win32" and os.geteuid() != 0:
        locked = write(folder, "locked.crc32", b"abcdefgh")
        os.chmod(folder / locked, 0)
        status, _, err = checker.run(locked)
        expect(status == 2, "unreadable file: " + err)


def model_valid_layouts(data, methods=("sum32", "crc32")):
    """Every layout under which the model writes exactly these bytes."""
    found = []
    body = len(data) - 4
    for block in range(0, body - 3):
        if block == 0:
            image = data[:body]
        else:
            rest = body % (block + 4)
            if body < block + 4 or 0 < rest <= 4:
                continue
            image = b"".join(data[at:min(at + block, body - 4)] for at in range(0, body, block + 4))
        for method in methods:
            for order in ("little", "big"):
                if model.upgrade_file(image, method, order, block) == data:
                    found.append((method, order, block))
    return found


def leading_zero_runs(checker, folder):
    """A file that starts with zero bytes: the model's verdict, never "cannot
    tell", and every valid layout counted."""
    random_tail = model.image_bytes(1000, seed=31)
    cases = [
        ("12 zeros, then random bytes", bytes(12) + model.image_bytes(3000, seed=30)),
        ("zeros, then random, whole", model.upgrade_file(bytes(3000) + random_tail, "sum32", "little", 0)),
        ("all zeros", bytes(4096)),
        ("blocks of 64 past zeros",
         model.upgrade_file(bytes(2048) + model.image_bytes(2000, seed=32), "sum32", "big", 64)),
        ("a short last block past zeros", model.upgrade_file(bytes(2500) + random_tail[:9], "sum32", "little", 2000)),
    ]
    for what, data in cases:
        name = write(folder, "zeros.bin", data)
        valid = model_valid_layouts(data)
        status, [report], err = checker.json(name)
        expect("error" not in report, what + ": " + str(report))
        if not valid:
            expect(status == 1 and not report["ok"], what + ": " + str(report))
            continue
        layouts = [(l["method"], l["order"], l["block_size"]) for l in [report] + report["also_valid"]]
        smallest = min(valid, key=lambda layout: layout[2] or len(data))[2]  # whole mode last
        expect(status == 0 and report["ok"] and set(layouts) <= set(valid)
               and report["also_valid_count"] == len(valid) - 1 and report["block_size"] == smallest
               and report["unverified_layouts"] == 0,
               "%s: %d of the model's %d: %s" % (what, 1 + report.get("also_valid_count", 0), len(valid), report))
    # Larger, over several threads' parts: found, and in blocks past the zeros.
    image = bytes(1 << 20) + model.image_bytes(3 << 20, seed=33)
    name = write(folder, "zeros.bin", model.upgrade_file(image, "sum32", "little", 4096))
    status, [report], _ = checker.json(name)
    expect(status == 0 and report["ok"] and report["block_size"] == 4096 and report["method"] == "sum32",
           "4 MiB in blocks of 4096 past 1 MiB of zeros: " + str(report))
    name = write(folder, "zeros.bin", model.upgrade_file(image, "sum32", "big", 0))
    status, [report], _ = checker.json(name)
    expect(status == 0 and report["ok"] and report["block_size"] == 0 and report["unverified_layouts"] == 0,
           "1 MiB of zeros, then random, whole: " + str(report))
    length = 8 << 20
    name = write(folder, "zeros.bin", bytes(length))
    suiting = [b for b in range(1, length - 7) if not 0 < (length - 4) % (b + 4) <= 4]
    status, out, _ = checker.run(name)
    expect(status == 0 and out.startswith("zeros.bin: OK sum32 little, blocks of %d," % suiting[0])
           and out.endswith("and %d more layouts\n" % (2 * len(suiting) + 2 - 17)),
           "8 MiB of zeros: %d %r" % (status, out))
    os.remove(folder / name)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", required=True)
    parser.add_argument("--platform", default="native")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="fwsealcheck-") as name:
        folder = Path(name)
        checker = Checker(args.exe, args.platform, folder)
        for test in (valid_files_are_found, faults_are_named, large_files_in_parts, extraction,
                     leading_zero_runs):
            test(checker, folder)
        bad_input_and_statuses(checker, folder, args.platform)
        adversary(checker, folder, args.platform)
        hostile_extraction(checker, folder, args.platform)
    print("%d failures" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
