#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""fwseal_add_upgrade_file() in fresh firmware projects, as a new user writes
them: for the host and for a Cortex-M0, with Ninja and with Makefiles. Each
case builds, checks the sealed file against the model (tests/model.py) and
fwSealcheck, and builds again; the cases where targets share an input or a
folder are built fresh several times at -j16, and the ones in ERRORS must
stop the configure step with a message that says what to change.
Usage: run.py --build BUILD_FOLDER_OF_FWSEALCODE"""
import argparse
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests"))
import model  # noqa: E402
from expect import expect, failures  # noqa: E402


def run(command, **kwargs):
    return subprocess.run([str(c) for c in command], capture_output=True, text=True,
                          stdin=subprocess.DEVNULL, timeout=600, **kwargs)


HEAD = """cmake_minimum_required(VERSION 3.25)
project(fw C)
find_package(fwSealcode REQUIRED)
add_executable(fw fw.c)
"""
PROGRAM = """const volatile unsigned table[64] = {1, 2, 3, 4, 5, 6, 7, 8};
int main(void) { return (int)table[3]; }
"""

# Each case: its CMakeLists.txt after HEAD, extra files, and what to check.
CASES = {
    # The usual vendor shape: objcopy after the link, and nothing says that
    # it makes the image; also with the image's absolute name.
    "post_build": """
add_custom_command(TARGET fw POST_BUILD
  COMMAND ${CMAKE_OBJCOPY} -O binary $<TARGET_FILE:fw> fw.bin VERBATIM)
fwseal_add_upgrade_file(TARGET up INPUT fw.bin DEPENDS fw METHOD crc32 ORDER big BLOCK 64)
fwseal_add_upgrade_file(TARGET up_absolute INPUT ${CMAKE_CURRENT_BINARY_DIR}/fw.bin DEPENDS fw
                        METHOD sum32 BLOCK 100)
""",
    # Sealing written above the rule that makes the image, with a stale image
    # of that name in the source folder.
    "rule_below": """
fwseal_add_upgrade_file(TARGET up INPUT fw.bin METHOD crc32 BLOCK 64)
add_custom_command(OUTPUT fw.bin
  COMMAND ${CMAKE_OBJCOPY} -O binary $<TARGET_FILE:fw> fw.bin DEPENDS fw VERBATIM)
""",
    # What firmware builds make: the ELF target itself, a HEX and an SREC of
    # it, and the ELF with a gap fill; a flat image padded to a size.
    "kinds": """
add_custom_command(OUTPUT fw.hex COMMAND ${CMAKE_OBJCOPY} -O ihex $<TARGET_FILE:fw> fw.hex
                   DEPENDS fw VERBATIM)
add_custom_command(OUTPUT fw.s19 COMMAND ${CMAKE_OBJCOPY} -O srec $<TARGET_FILE:fw> fw.s19
                   DEPENDS fw VERBATIM)
fwseal_add_upgrade_file(TARGET from_target INPUT fw METHOD crc32 BLOCK 256)
fwseal_add_upgrade_file(TARGET from_hex INPUT fw.hex METHOD crc32 BLOCK 256)
fwseal_add_upgrade_file(TARGET from_srec INPUT fw.s19 METHOD crc32 BLOCK 256)
fwseal_add_upgrade_file(TARGET gap_filled INPUT fw GAP_FILL 0xFF METHOD sum32)
fwseal_add_upgrade_file(TARGET padded INPUT raw.bin PAD_TO 4096 GAP_FILL 0xA5 METHOD sum32
                        COPY_TO flash/latest.sum32)
""",
    # One image that a rule makes, sealed by several targets: the rule runs
    # once, not once per target while the others read the image.
    "shared_rule": """
add_custom_command(OUTPUT fw.bin
  COMMAND ${CMAKE_OBJCOPY} -O binary $<TARGET_FILE:fw> fw.bin DEPENDS fw VERBATIM)
fwseal_add_upgrade_file(TARGET up_1 INPUT fw.bin METHOD sum32)
fwseal_add_upgrade_file(TARGET up_2 INPUT fw.bin METHOD crc32)
fwseal_add_upgrade_file(TARGET up_3 INPUT fw.bin METHOD crc32 ORDER big BLOCK 64)
fwseal_add_upgrade_file(TARGET up_4 INPUT fw.bin METHOD sum32 ORDER big BLOCK 100)
""",
    # One ELF into one folder: one conversion for the two methods, and both
    # orders of crc32 side by side.
    "one_folder": """
fwseal_add_upgrade_file(TARGET up_sum INPUT fw METHOD sum32 OUTPUT_DIRECTORY release)
fwseal_add_upgrade_file(TARGET up_little INPUT fw METHOD crc32 ORDER little OUTPUT_DIRECTORY release)
fwseal_add_upgrade_file(TARGET up_big INPUT fw METHOD crc32 ORDER big BLOCK 64
                        OUTPUT_DIRECTORY release COPY_TO release/latest.crc32)
""",
}
# Cases that race under a parallel build: built fresh this many times, -j16.
RACES = {"shared_rule": 3, "one_folder": 3}

# What stops the configure step: the body after HEAD, what the message must
# say, and what it must not.
ERRORS = {
    # The same image, method and order in one folder: the same final name.
    "same_name": ("""
fwseal_add_upgrade_file(TARGET up_a INPUT fw METHOD crc32 OUTPUT_DIRECTORY out)
fwseal_add_upgrade_file(TARGET up_b INPUT fw METHOD crc32 BLOCK 64 OUTPUT_DIRECTORY out)
""", ["up_a", "up_b", "OUTPUT_DIRECTORY of its own"], ["COPY_TO"]),
    "same_copy": ("""
fwseal_add_upgrade_file(TARGET up_a INPUT fw METHOD crc32 COPY_TO flash/fw.up)
fwseal_add_upgrade_file(TARGET up_b INPUT fw METHOD sum32 COPY_TO flash/fw.up)
""", ["up_a", "up_b", "flash/fw.up", "COPY_TO of its own"], []),
    # Two conversions of one stem into one folder that give other bytes.
    "same_image": ("""
fwseal_add_upgrade_file(TARGET up_a INPUT fw METHOD sum32 OUTPUT_DIRECTORY out)
fwseal_add_upgrade_file(TARGET up_b INPUT fw GAP_FILL 0xFF METHOD crc32 OUTPUT_DIRECTORY out)
""", ["up_a", "up_b", "out/fw.bin", "OUTPUT_DIRECTORY of its own"], []),
    "list_input": ("""
fwseal_add_upgrade_file(TARGET up INPUT "raw.bin;fw.bin")
""", ["fwseal_add_upgrade_file: INPUT must be one name"], ["if given arguments"]),
}


def sealed(build, target, folder=None):
    """The upgrade file that the name file names."""
    folder = build / (folder or target)
    name = (folder / (target + ".name")).read_text().strip()
    return folder / name


def objcopy_binary(objcopy, source, *options):
    with tempfile.TemporaryDirectory() as temp:
        out = Path(temp) / "out.bin"
        run([objcopy, *options, "-O", "binary", source, out])
        return out.read_bytes()


def check_file(build, target, image, method, order, block, checker, what, folder=None):
    try:
        path = sealed(build, target, folder)
    except FileNotFoundError:
        expect(False, "%s: %s has no name file" % (what, target))
        return None
    expect(path.is_file() and path.read_bytes() == model.upgrade_file(image, method, order, block),
           "%s: %s is not the model's file for its image" % (what, path.name))
    expect(path.name == model.final_name(path.name.split(".%s[" % method)[0], image, method, order),
           "%s: %s is not named after its tag" % (what, path.name))
    result = run([checker, "-t", method, "-e", order, "-s", block, path])
    expect(result.returncode == 0, "%s: fwSealcheck %s: %s" % (what, path.name, result.stdout))
    return path


def build_case(case, project, build, generator, options, tools, label):
    what = "%s, %s, %s" % (case, label, generator)
    configure = ["cmake", "-S", project, "-B", build, "-G", generator] + options
    result = run(configure)
    if case in ERRORS:
        _, says, never = ERRORS[case]
        message = " ".join(result.stderr.split())  # CMake wraps its messages
        expect(result.returncode != 0 and all(w in message for w in says)
               and not any(w in message for w in never),
               "%s: configure should stop, saying %s and not %s: %s" % (what, says, never, result.stderr))
        return
    expect(result.returncode == 0, what + ": configure: " + result.stdout + result.stderr)
    if result.returncode != 0:
        return
    result = run(["cmake", "--build", build, "--parallel", "16" if case in RACES else "4"])
    expect(result.returncode == 0, what + ": build: " + result.stdout + result.stderr)
    if result.returncode != 0:
        return
    built = result.stdout
    elf = next(p for p in build.iterdir() if p.name in ("fw", "fw.exe", "fw.elf"))
    image = objcopy_binary(tools["objcopy"], elf)
    checker = tools["checker"]
    if case == "post_build":
        first = check_file(build, "up", image, "crc32", "big", 64, checker, what)
        check_file(build, "up_absolute", image, "sum32", "little", 100, checker, what)
        # Built again: nothing is sealed. Then the upgrade file is deleted: made again.
        result = run(["cmake", "--build", build])
        expect("Sealing" not in result.stdout, what + ": a second build seals again:\n" + result.stdout)
        if first:
            first.unlink()
            result = run(["cmake", "--build", build])
            expect(result.returncode == 0 and first.is_file(),
                   what + ": a deleted upgrade file is not made again:\n" + result.stdout)
    elif case == "rule_below":
        check_file(build, "up", image, "crc32", "little", 64, checker, what)
    elif case == "kinds":
        for target in ("from_target", "from_hex", "from_srec"):
            check_file(build, target, image, "crc32", "little", 256, checker, what)
        filled = objcopy_binary(tools["objcopy"], elf, "--gap-fill", "0xFF")
        check_file(build, "gap_filled", filled, "sum32", "little", 0, checker, what)
        raw = (project / "raw.bin").read_bytes()
        padded = raw + b"\xA5" * (4096 - len(raw))
        path = check_file(build, "padded", padded, "sum32", "little", 0, checker, what)
        copy = build / "flash" / "latest.sum32"
        expect(path is not None and copy.is_file() and copy.read_bytes() == path.read_bytes(),
               what + ": COPY_TO")
        # A new image: sealed again, the old file gone, the copy updated.
        (project / "raw.bin").write_bytes(raw[::-1])
        run(["cmake", "--build", build])
        padded = raw[::-1] + b"\xA5" * (4096 - len(raw))
        path = check_file(build, "padded", padded, "sum32", "little", 0, checker, what + " (changed)")
        files = sorted(p.name for p in (build / "padded").iterdir() if ".sum32[" in p.name)
        expect(len(files) == 1, what + ": old upgrade files stay: %s" % files)
        expect(path is not None and copy.read_bytes() == path.read_bytes(), what + ": COPY_TO after a change")
    elif case == "shared_rule":
        expect(built.count("Generating fw.bin") == 1, what + ": the image's rule ran more than once:\n" + built)
        for target, method, order, block in (("up_1", "sum32", "little", 0), ("up_2", "crc32", "little", 0),
                                             ("up_3", "crc32", "big", 64), ("up_4", "sum32", "big", 100)):
            check_file(build, target, image, method, order, block, checker, what)
    elif case == "one_folder":
        paths = [check_file(build, target, image, method, order, block, checker, what, "release")
                 for target, method, order, block in (("up_sum", "sum32", "little", 0),
                                                      ("up_little", "crc32", "little", 0),
                                                      ("up_big", "crc32", "big", 64))]
        files = sorted(p.name for p in (build / "release").iterdir() if "[" in p.name)
        expect(files == sorted(p.name for p in paths if p), what + ": release/ holds %s" % files)
        copy = build / "release" / "latest.crc32"
        expect(paths[2] is not None and copy.read_bytes() == paths[2].read_bytes(), what + ": COPY_TO")
    if case in RACES:
        result = run(["cmake", "--build", build, "--parallel", "16"])
        expect(result.returncode == 0 and "Sealing" not in result.stdout,
               what + ": a second build seals again:\n" + result.stdout + result.stderr)


def check_name_files(stage, temp):
    """A name file that holds anything but a final name of its own image and
    method (a file of another image in a shared folder, a drive, a
    backslash): the file it names stays, and the image is sealed again."""
    image = model.image_bytes(300, seed=6)
    final = model.final_name("app.bin", image, "crc32", "little")
    for held in ("other.bin.crc32[00000000]", "C:app.bin.crc32[00000000]", "..\\app.bin.crc32[00000000]"):
        folder = Path(tempfile.mkdtemp(dir=temp))
        (folder / "app.bin").write_bytes(image)
        (folder / held).write_text("not this step's")
        (folder / "up.name").write_text(held + "\n")
        result = run(["cmake", "-DFWSEAL_STEP=seal", "-DFWSEAL_TOOL=%s" % (stage / "bin" / "fwSealcode"),
                      "-DFWSEAL_IMAGE=%s" % (folder / "app.bin"), "-DFWSEAL_METHOD=crc32",
                      "-DFWSEAL_ORDER=little", "-DFWSEAL_BLOCK=0", "-DFWSEAL_DIRECTORY=%s" % folder,
                      "-DFWSEAL_NAME_FILE=%s" % (folder / "up.name"), "-DFWSEAL_STAMP=%s" % (folder / "up.stamp"),
                      "-DFWSEAL_COPY_TO=", "-DFWSEAL_WHAT=app.bin", "-P",
                      stage / "lib/cmake/fwSealcode/fwSealcodeSeal.cmake"])
        what = "name file holding %s" % held
        expect(result.returncode == 0, what + ": " + result.stdout + result.stderr)
        expect((folder / held).is_file(), what + ": that file is removed")
        expect((folder / "up.name").read_text() == final + "\n" and (folder / final).is_file()
               and (folder / final).read_bytes() == model.upgrade_file(image, "crc32", "little", 0),
               what + ": the image is not sealed again")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True, help="fwSealcode's build folder")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="fwseal-cmake-") as temp:
        temp = Path(temp)
        stage = temp / "stage"
        run(["cmake", "--install", args.build, "--prefix", stage]).check_returncode()
        check_name_files(stage, temp)
        toolchains = [("host", ["-DCMAKE_PREFIX_PATH=%s" % stage], shutil.which("objcopy"))]
        if shutil.which("arm-none-eabi-gcc"):
            toolchains.append(("cortex-m0", [
                "-DCMAKE_TOOLCHAIN_FILE=%s" % (ROOT / "examples/cmake-project/cortex-m0.cmake"),
                "-DfwSealcode_DIR=%s" % (stage / "lib/cmake/fwSealcode")],
                shutil.which("arm-none-eabi-objcopy")))
        else:
            print("arm-none-eabi-gcc not found: the Cortex-M0 builds are left out")
        generators = ["Ninja", "Unix Makefiles"]
        count = 0
        for label, options, objcopy in toolchains:
            tools = {"objcopy": objcopy, "checker": stage / "bin" / "fwSealcheck"}
            for generator in generators:
                for case, body in list(CASES.items()) + [(c, e[0]) for c, e in ERRORS.items()]:
                    project = temp / ("src-%s-%s-%s" % (case, label, generator.split()[0]))
                    project.mkdir()
                    (project / "CMakeLists.txt").write_text(HEAD + body)
                    (project / "fw.c").write_text(PROGRAM)
                    (project / "raw.bin").write_bytes(model.image_bytes(1000, seed=4))
                    if case == "kinds":  # a file named like the target: the target wins
                        (project / "fw").write_text("not the firmware")
                    if case == "rule_below":
                        (project / "fw.bin").write_bytes(b"a stale image in the source folder")
                    for attempt in range(RACES.get(case, 1)):
                        build = temp / ("build-%s-%s-%s-%d" % (case, label, generator.split()[0], attempt))
                        build_case(case, project, build, generator, options, tools, label)
                        count += 1
    print("%d projects; %d failures" % (count, len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
