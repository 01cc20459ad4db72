#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""What ships: the packages' contents, the man pages, the Windows resources,
the CMake package used by a firmware project, reproducible builds, and the
.deb installed for real.

    check.py contents      --build DIR --platform native|win32 --version V
    check.py man           --build DIR --version V
    check.py resources     --build DIR --version V --windres WINDRES
    check.py cmake-project --build DIR
    check.py reproducible  --build DIR --platform native|win32 [--toolchain FILE]
    check.py deb-install   --build DIR --version V   (root, FWSEALCODE_INSTALL_DEB=1)
"""
import argparse
import gzip
import hashlib
import os
import platform
import re
import shutil
import stat
import subprocess
import sys
import tarfile
import tempfile
import time
import zipfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
import model  # noqa: E402
import wine  # noqa: E402

ROOT = Path(__file__).resolve().parents[2]
SKIP = 77

NATIVE_FILES = {
    "bin/fwSealcheck",
    "bin/fwSealcode",
    "bin/fwSealsend",
    "lib/cmake/fwSealcode/fwSealcodeConfig.cmake",
    "lib/cmake/fwSealcode/fwSealcodeConfigVersion.cmake",
    "lib/cmake/fwSealcode/fwSealcodeFunctions.cmake",
    "lib/cmake/fwSealcode/fwSealcodeSeal.cmake",
    "lib/cmake/fwSealcode/fwSealcodeTargets-release.cmake",
    "lib/cmake/fwSealcode/fwSealcodeTargets.cmake",
    "share/doc/fwsealcode/README.md",
    "share/doc/fwsealcode/format.md",
    "share/doc/fwsealcode/LICENSE",
    "share/doc/fwsealcode/changelog.gz",
    "share/doc/fwsealcode/copyright",
    "share/fwsealcode/device/fwseal_verify.c",
    "share/fwsealcode/device/fwseal_verify.h",
    "share/fwsealcode/device/fwseal_upgrade.h",
    "share/man/man1/fwSealcheck.1.gz",
    "share/man/man1/fwSealcode.1.gz",
    "share/man/man1/fwSealsend.1.gz",
}
WIN32_FILES = {
    "LICENSE",
    "README.md",
    "device/fwseal_upgrade.h",
    "device/fwseal_verify.c",
    "device/fwseal_verify.h",
    "format.md",
    "fwSealcheck.exe",
    "fwSealcode.exe",
    "fwSealsend.exe",
    "lib/cmake/fwSealcode/fwSealcodeConfig.cmake",
    "lib/cmake/fwSealcode/fwSealcodeConfigVersion.cmake",
    "lib/cmake/fwSealcode/fwSealcodeFunctions.cmake",
    "lib/cmake/fwSealcode/fwSealcodeSeal.cmake",
    "lib/cmake/fwSealcode/fwSealcodeTargets-release.cmake",
    "lib/cmake/fwSealcode/fwSealcodeTargets.cmake",
}
# Shipped as they are in the source tree.
VERBATIM = {
    "README.md": "README.md",
    "format.md": "docs/format.md",
    "fwseal_verify.c": "device/fwseal_verify.c",
    "fwseal_verify.h": "device/fwseal_verify.h",
    "fwseal_upgrade.h": "device/fwseal_upgrade.h",
    "LICENSE": "LICENSE",
}

failures = []


def expect(condition, message):
    if not condition:
        failures.append(message)
        print("FAIL " + message)


def run(command, **options):
    options.setdefault("capture_output", True)
    options.setdefault("text", True)
    return subprocess.run([str(part) for part in command], **options)


def cpack(build, out, epoch=None, generators=None):
    """Makes the packages of a build in the folder out; returns their paths.
    Without an epoch, the build's own fallback picks the time."""
    env = dict(os.environ)
    env.pop("SOURCE_DATE_EPOCH", None)
    if epoch is not None:
        env["SOURCE_DATE_EPOCH"] = str(epoch)
    command = ["cpack", "--config", Path(build) / "CPackConfig.cmake", "-B", out]
    if generators:
        command += ["-G", generators]
    result = run(command, env=env)
    if result.returncode != 0:
        sys.exit("cpack failed:\n" + result.stdout + result.stderr)
    return sorted(p for p in Path(out).iterdir() if p.is_file())


def sha256(path):
    return hashlib.sha256(Path(path).read_bytes()).hexdigest()


def members(entries, top):
    """The file names of an archive below its top folder, from (name, is a
    folder) pairs; folders left out."""
    found = set()
    for name, folder in entries:
        expect(name.startswith(top + "/"), "%s lies outside %s/" % (name, top))
        if not folder:
            found.add(name[len(top) + 1:])
    return found


def check_verbatim(folder, files):
    for relative in files:
        source = VERBATIM.get(Path(relative).name)
        if source:
            expect((Path(folder) / relative).read_bytes() == (ROOT / source).read_bytes(),
                   relative + " differs from " + source)


def check_programs(command, version):
    """Runs the shipped programs; command(name) is the command line of one."""
    for program in ("fwSealcheck", "fwSealsend"):
        result = run(command(program) + ["--version"])
        expect(result.returncode == 0 and result.stdout == "%s %s\n" % (program, version),
               "%s --version: %r" % (program, result.stdout))
    result = run(command("fwSealcode") + ["-h"])
    expect(result.returncode == 0 and result.stdout.startswith("usage: fwSealcode"),
           "fwSealcode -h: %r" % result.stdout[:80])


def contents(args):
    with tempfile.TemporaryDirectory() as temp:
        packages = cpack(args.build, Path(temp) / "packages")
        names = sorted(p.name for p in packages)
        print("packages: " + ", ".join(names))
        if args.platform == "win32":
            expect(names == ["fwSealcode-%s-win32.zip" % args.version], "packages: %s" % names)
            top = "fwSealcode-%s-win32" % args.version
            with zipfile.ZipFile(packages[0]) as archive:
                for info in archive.infolist():
                    print("  %9d  %s" % (info.file_size, info.filename))
                found = members([(i.filename, i.is_dir()) for i in archive.infolist()], top)
                expect(found == WIN32_FILES, "zip holds %s" % sorted(found))
                archive.extractall(Path(temp) / "zip")
            unpacked = Path(temp) / "zip" / top
            check_verbatim(unpacked, found)
            prefix = wine.command_prefix("win32")
            check_programs(lambda name: prefix + [unpacked / (name + ".exe")], args.version)
            windows_cmake_package(unpacked, prefix, Path(temp))
            return
        tgz = "fwSealcode-%s-linux-%s.tar.gz" % (args.version, platform.machine())
        debs = [n for n in names if n.endswith(".deb")]
        expect(tgz in names and len(debs) == 1 and len(names) == 2, "packages: %s" % names)
        top = tgz[:-len(".tar.gz")]
        with tarfile.open(Path(temp) / "packages" / tgz) as archive:
            for member in archive.getmembers():
                print("  %s %s/%s %9d  %s" % (stat.filemode(member.mode | (stat.S_IFDIR if member.isdir() else stat.S_IFREG)), member.uname,
                                              member.gname, member.size, member.name))
                expect(member.uid == 0 and member.gid == 0, member.name + " is not root's")
            found = members([(m.name, m.isdir()) for m in archive.getmembers()], top)
            expect(found == NATIVE_FILES, "tar.gz holds %s" % sorted(found ^ NATIVE_FILES))
            archive.extractall(Path(temp) / "tgz")
        check_verbatim(Path(temp) / "tgz" / top, found)
        check_programs(lambda name: [Path(temp) / "tgz" / top / "bin" / name], args.version)

        deb = Path(temp) / "packages" / debs[0]
        info = run(["dpkg-deb", "-I", deb]).stdout
        print(info)
        fields = {}
        for line in run(["dpkg-deb", "-f", deb]).stdout.splitlines():
            if not line.startswith(" ") and ":" in line:
                key, value = line.split(":", 1)
                fields[key] = value.strip()
        architecture = run(["dpkg", "--print-architecture"]).stdout.strip()
        expect(debs[0] == "fwsealcode_%s_%s.deb" % (args.version, architecture), debs[0])
        expect(fields.get("Package") == "fwsealcode", "Package: %s" % fields.get("Package"))
        expect(fields.get("Version") == args.version, "Version: %s" % fields.get("Version"))
        expect(fields.get("Architecture") == architecture, "Architecture")
        # Nothing beyond the C library: the C++ runtime is linked in.
        expect(re.fullmatch(r"libc6 \(>= [0-9.]+\)", fields.get("Depends", "")) is not None,
               "Depends: %s" % fields.get("Depends"))
        description = run(["dpkg-deb", "-f", deb, "Description"]).stdout.splitlines()
        expect(len(description) >= 4 and description[0].strip() != ""
               and all(line.startswith(" ") for line in description[1:]),
               "Description: %s" % description)
        listing = run(["dpkg-deb", "-c", deb]).stdout.splitlines()
        deb_files = {line.split()[-1][len("./usr/"):] for line in listing
                     if not line.startswith("d")}
        expect(deb_files == NATIVE_FILES, "deb holds %s" % sorted(deb_files ^ NATIVE_FILES))
        run(["dpkg-deb", "-x", deb, Path(temp) / "deb"], check=True)
        for program in ("bin/fwSealcode", "bin/fwSealcheck", "bin/fwSealsend"):
            expect(sha256(Path(temp) / "deb/usr" / program) == sha256(Path(temp) / "tgz" / top / program),
                   program + " differs between the .deb and the .tar.gz")


WINDOWS_PROJECT = """cmake_minimum_required(VERSION 3.25)
project(fw NONE)
find_package(fwSealcode 1.0 REQUIRED)
get_target_property(tool fwSealcode::fwSealcode IMPORTED_LOCATION_RELEASE)
message(STATUS "tool: ${tool}")
fwseal_add_upgrade_file(TARGET up INPUT app.bin METHOD crc32 ORDER big BLOCK 64
                        COPY_TO flash/app.crc32)
fwseal_add_upgrade_file(TARGET up_little INPUT app.bin METHOD crc32 OUTPUT_DIRECTORY up)
"""


def windows_cmake_package(unpacked, prefix, temp):
    """The unzipped package's CMake package in a fresh project, with its
    fwSealcode.exe run under Wine: both orders of one image in one folder."""
    project = temp / "project"
    project.mkdir()
    (project / "CMakeLists.txt").write_text(WINDOWS_PROJECT)
    image = model.image_bytes(1000, seed=5)
    (project / "app.bin").write_bytes(image)
    package = ["-DfwSealcode_DIR=%s" % (unpacked / "lib/cmake/fwSealcode")]
    # Without a launcher, the Windows program stops the configure step here.
    result = run(["cmake", "-S", project, "-B", temp / "plain", "-G", "Ninja"] + package)
    message = " ".join(result.stderr.split())
    expect(result.returncode != 0 and "fwSealcode.exe" in message and "FWSEAL_LAUNCHER" in message,
           "Windows package without a launcher: " + result.stdout + result.stderr)
    build = temp / "build"
    result = run(["cmake", "-S", project, "-B", build, "-G", "Ninja",
                  "-DFWSEAL_LAUNCHER=" + ";".join(prefix)] + package)
    tool = re.search(r"^-- tool: (.*)$", result.stdout, re.M)
    expect(result.returncode == 0 and tool is not None
           and os.path.normpath(tool.group(1)) == str(unpacked / "fwSealcode.exe"),
           "Windows package: configure: " + result.stdout + result.stderr)
    if result.returncode != 0:
        return
    result = run(["cmake", "--build", build, "--parallel", "4"])
    expect(result.returncode == 0, "Windows package: build: " + result.stdout + result.stderr)
    for target, order, block in (("up", "big", 64), ("up_little", "little", 0)):
        name_file = build / "up" / (target + ".name")
        name = name_file.read_text().strip() if name_file.is_file() else ""
        expect(name == model.final_name("app.bin", image, "crc32", order),
               "Windows package: %s names %r" % (target, name))
        if name:
            expect((build / "up" / name).read_bytes() == model.upgrade_file(image, "crc32", order, block),
                   "Windows package: %s is not the model's file" % name)
    copy = build / "flash" / "app.crc32"
    expect(copy.is_file() and copy.read_bytes() == model.upgrade_file(image, "crc32", "big", 64),
           "Windows package: COPY_TO")
    result = run(["cmake", "--build", build])
    expect(result.returncode == 0 and "Sealing" not in result.stdout,
           "Windows package: a second build seals again: " + result.stdout + result.stderr)


def man(args):
    # Every option that a program's help names is in its page.
    helps = {"fwSealcode": run([Path(args.build) / "fwSealcode", "-h"]).stdout,
             "fwSealcheck": run([Path(args.build) / "fwSealcheck", "--help"]).stdout,
             "fwSealsend": run([Path(args.build) / "fwSealsend", "--help"]).stdout}
    env = dict(os.environ, LC_ALL="C.UTF-8", MANWIDTH="80", MAN_DISABLE_SECCOMP="1")
    for program, help_text in helps.items():
        page = Path(args.build) / "man" / (program + ".1.gz")
        result = run(["man", "--warnings", "-E", "UTF-8", "-l", page], env=env)
        expect(result.returncode == 0, "man -l %s failed: %s" % (page.name, result.stderr))
        expect(result.stderr == "", "%s: groff says %s" % (page.name, result.stderr))
        text = result.stdout
        for section in ("NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS"):
            expect("\n" + section + "\n" in text, "%s has no %s" % (page.name, section))
        expect(text.startswith(program.upper() + "(1)"), page.name + ": no title line")
        expect(("fwSealcode " + args.version) in text.splitlines()[-1],
               page.name + ": the footer does not give version " + args.version)
        for option in sorted(set(re.findall(r"--[a-z]+", help_text))):
            expect(option in text, "%s does not describe %s" % (page.name, option))
        with gzip.open(page) as packed:
            expect(b"@" not in packed.read(), page.name + ": a placeholder is left")


def resources(args):
    numbers = ", ".join((args.version.split(".") + ["0"] * 4)[:4])
    for program in ("fwSealcode", "fwSealcheck", "fwSealsend"):
        exe = Path(args.build) / (program + ".exe")
        rc = run([args.windres, "-i", exe, "-O", "rc"]).stdout
        for text in ("FILEVERSION " + numbers, "PRODUCTVERSION " + numbers,
                     'VALUE "FileVersion", "%s"' % args.version,
                     'VALUE "ProductVersion", "%s"' % args.version,
                     'VALUE "ProductName", "fwSealcode"',
                     'VALUE "OriginalFilename", "%s.exe"' % program,
                     "1 24 /* RT_MANIFEST */", "longPathAware", ">true</longPathAware>",
                     'level=""asInvoker""'):
            expect(text in rc, "%s: no %s in its resources" % (exe.name, text))

    # Names of more than MAX_PATH characters: an image far down, read, sealed,
    # checked and extracted there.
    prefix = wine.command_prefix("win32")
    with tempfile.TemporaryDirectory() as temp:
        deep = Path(temp).joinpath(*["folder-%02d-%s" % (i, "d" * 40) for i in range(7)])
        deep.mkdir(parents=True)
        image = model.image_bytes(3000, seed=7)
        name = "i" * 180 + ".bin"
        (deep / name).write_bytes(image)
        expect(len(str(deep / name)) > 400, "the path is not long")
        out = Path(temp) / "out"
        out.mkdir()
        result = run(prefix + [Path(args.build) / "fwSealcode.exe", "-n", deep / name, "-t", "crc32",
                               "-s", "1024"], cwd=out)
        final = model.final_name(name, image, "crc32", "little")
        expect(result.returncode == 0 and (out / final).is_file(), "long name: " + result.stderr)
        if (out / final).is_file():
            expect((out / final).read_bytes() == model.upgrade_file(image, "crc32", "little", 1024),
                   "long name: wrong bytes")
            shutil.move(out / final, deep / final)
            copy = deep / ("x" * 200 + ".bin")
            result = run(prefix + [Path(args.build) / "fwSealcheck.exe", "--extract", copy,
                                   deep / final])
            expect(result.returncode == 0 and copy.read_bytes() == image,
                   "long name: fwSealcheck: " + result.stdout + result.stderr)


def cmake_project(args):
    with tempfile.TemporaryDirectory() as temp:
        stage = Path(temp) / "stage"
        run(["cmake", "--install", args.build, "--prefix", stage], check=True)
        project = ROOT / "examples/cmake-project"
        builds = [("host", ["-DCMAKE_PREFIX_PATH=" + str(stage)])]
        # The same project for a Cortex-M0: a 32-bit target, a cross toolchain.
        if shutil.which("arm-none-eabi-gcc"):
            builds.append(("cortex-m0", ["-DCMAKE_TOOLCHAIN_FILE=" + str(project / "cortex-m0.cmake"),
                                         "-DfwSealcode_DIR=" + str(stage / "lib/cmake/fwSealcode")]))
        else:
            print("arm-none-eabi-gcc not found: the Cortex-M0 build is left out")
        for label, options in builds:
            build_example(project, Path(temp) / label, options, stage / "bin/fwSealcheck", label)


def build_example(project, example, options, checker, label):
    configure = ["cmake", "-S", project, "-B", example, "-G", "Ninja"] + options
    result = run(configure)
    expect(result.returncode == 0, label + ": configure: " + result.stdout + result.stderr)
    if result.returncode != 0:
        return

    def build_and_check(what):
        what = label + ", " + what
        result = run(["cmake", "--build", example, "--parallel", "4"])
        expect(result.returncode == 0, what + ": build: " + result.stdout + result.stderr)
        image = (example / "blinky.bin").read_bytes()
        elf = next(p for p in example.iterdir() if p.name in ("blinky", "blinky.exe"))
        objcopy = "arm-none-eabi-objcopy" if label == "cortex-m0" else "objcopy"
        with tempfile.TemporaryDirectory() as temp:
            filled = Path(temp) / "filled.bin"
            run([objcopy, "--gap-fill", "0xFF", "-O", "binary", elf, filled], check=True)
            filled = filled.read_bytes()
        names = {}
        for target, method, order, block, sealed in (("blinky_upgrade", "crc32", "big", 1024, image),
                                                      ("blinky_whole", "sum32", "little", 0, filled)):
            folder = example / target
            name = (folder / (target + ".name")).read_text()
            expect(name == model.final_name("blinky.bin", sealed, method, order) + "\n",
                   "%s: %s holds %r" % (what, target + ".name", name))
            name = name.strip()
            files = sorted(p.name for p in folder.iterdir() if ".%s[" % method in p.name)
            expect(files == [name], "%s: %s holds %s" % (what, target, files))
            expect((folder / name).read_bytes() == model.upgrade_file(sealed, method, order, block),
                   "%s: %s is not the model's file" % (what, name))
            result = run([checker, "-t", method, "-e", order, "-s", block, folder / name])
            expect(result.returncode == 0, what + ": fwSealcheck: " + result.stdout)
            names[target] = name
        copy = example / "upgrade" / "blinky.crc32"
        expect(copy.is_file() and copy.read_bytes() ==
               (example / "blinky_upgrade" / names["blinky_upgrade"]).read_bytes(), what + ": COPY_TO")
        result = run(["cmake", "--build", example, "--target", "flash"])
        expect(result.returncode == 0 and names["blinky_upgrade"] in result.stdout,
               what + ": flash: " + result.stdout + result.stderr)
        return names

    first = build_and_check("first build")
    result = run(["cmake", "--build", example])
    expect("Sealing" not in result.stdout, "a second build seals again:\n" + result.stdout)
    # A new image: sealed again, and the old upgrade files are gone.
    run(configure + ["-DBLINKY_VERSION=2"], check=True)
    second = build_and_check("after a change")
    for target in first:
        expect(first[target] != second[target], target + ": the image did not change")


def reproducible(args):
    build = Path(args.build).resolve()
    epoch = 1766361600  # any fixed time will do; both package runs get the same one
    exe = ".exe" if args.platform == "win32" else ""
    with tempfile.TemporaryDirectory() as temp:
        temp = Path(temp)
        first = cpack(build, temp / "first", epoch)
        # The second build: a copy of the sources and a build folder elsewhere.
        source = temp / "another" / "source-copy"
        shutil.copytree(ROOT, source, ignore=shutil.ignore_patterns("build", ".git", "__pycache__"))
        second_build = temp / "another" / "build-folder"
        configure = ["cmake", "-S", source, "-B", second_build, "-G", "Ninja",
                     "-DCMAKE_BUILD_TYPE=Release", "-DFWSEALCODE_TESTS=OFF"]
        if args.toolchain:
            configure.append("-DCMAKE_TOOLCHAIN_FILE=" + str(source / "cmake" / Path(args.toolchain).name))
        run(configure, check=True)
        result = run(["cmake", "--build", second_build])
        if result.returncode != 0:
            sys.exit("the second build failed:\n" + result.stdout + result.stderr)
        second = cpack(second_build, temp / "second", epoch)
        pairs = [(build / (p + exe), second_build / (p + exe))
                 for p in ("fwSealcode", "fwSealcheck", "fwSealsend")]
        expect([p.name for p in first] == [p.name for p in second], "different packages")
        pairs += list(zip(first, second))
        # The copy has no .git: with no SOURCE_DATE_EPOCH either, the packages
        # take the date that the tree keeps, and two runs, a while apart, agree.
        exported = cpack(second_build, temp / "exported-1")
        time.sleep(1.1)
        for program in ("fwSealcode", "fwSealcheck"):
            os.utime(second_build / (program + exe))  # files made later than before
        again = cpack(second_build, temp / "exported-2")
        pairs += list(zip(exported, again))
        for one, other in pairs:
            digest = sha256(one)
            same = digest == sha256(other)
            print("%s  %s  %s" % (digest, "same" if same else "DIFFERS", one.name))
            expect(same, one.name + " differs between the two builds")


def lintian(args):
    """The .deb passes the distribution's checks: no error from lintian."""
    with tempfile.TemporaryDirectory() as temp:
        [deb] = cpack(args.build, temp, generators="DEB")
        # lintian leaves a cache file in its temporary folder: this one goes.
        result = run(["lintian", "--fail-on", "error", "--no-tag-display-limit", deb],
                     env=dict(os.environ, TMPDIR=temp))
        print(result.stdout)
        expect(result.returncode == 0 and " E: " not in result.stdout and not result.stdout.startswith("E:"),
               "lintian: " + result.stdout + result.stderr)


def deb_install(args):
    if os.environ.get("FWSEALCODE_INSTALL_DEB") != "1" or os.geteuid() != 0:
        print("skipped: installs the .deb into this system only as root with FWSEALCODE_INSTALL_DEB=1")
        sys.exit(SKIP)
    with tempfile.TemporaryDirectory() as temp:
        deb = [p for p in cpack(args.build, Path(temp) / "packages", generators="DEB")
               if p.suffix == ".deb"][0]
        result = run(["dpkg", "-i", deb])
        expect(result.returncode == 0, "dpkg -i: " + result.stdout + result.stderr)
        try:
            for program in ("fwSealcode", "fwSealcheck"):
                expect(shutil.which(program) == "/usr/bin/" + program,
                       "%s on PATH is %s" % (program, shutil.which(program)))
            check_programs(lambda name: [name], args.version)
            image = model.image_bytes(3000, seed=3)
            (Path(temp) / "app.bin").write_bytes(image)
            run(["fwSealcode", "-n", "app.bin", "-t", "crc32", "-s", "1024"], cwd=temp, check=True)
            result = run(["fwSealcheck", model.final_name("app.bin", image, "crc32", "little")], cwd=temp)
            expect(result.returncode == 0, "fwSealcheck from PATH: " + result.stdout)
        finally:
            run(["dpkg", "-r", "fwsealcode"], check=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("what", choices=["contents", "man", "resources", "cmake-project",
                                         "reproducible", "deb-install", "lintian"])
    parser.add_argument("--build", required=True)
    parser.add_argument("--platform", default="native")
    parser.add_argument("--version")
    parser.add_argument("--windres")
    parser.add_argument("--toolchain")
    args = parser.parse_args()
    args.build = str(Path(args.build).resolve())
    {"contents": contents, "man": man, "resources": resources, "cmake-project": cmake_project,
     "lintian": lintian,
     "reproducible": reproducible, "deb-install": deb_install}[args.what](args)
    if failures:
        sys.exit("%d failures" % len(failures))
    print("ok")


if __name__ == "__main__":
    main()
