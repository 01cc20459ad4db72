#!/usr/bin/env python3
"""The README's recipes for the step after sealing, run as a user runs them:
each code block marked <!-- recipe: bash --> or <!-- recipe: make --> runs
in a fresh folder that holds app.bin and an empty upload/, with fwSealcode on
PATH. It must leave the model's upgrade file in upload/, and fail when
fwSealcode fails (here: no app.bin), however the report is piped.
Usage: run.py --bin FOLDER_OF_FWSEALCODE"""
import argparse
import os
import re
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests"))
import model  # noqa: E402


def recipes():
    text = (ROOT / "README.md").read_text()
    return re.findall(r"<!-- recipe: (\w+) -->\n```\w+\n(.*?)```", text, re.S)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    args = parser.parse_args()
    env = dict(os.environ, PATH=os.path.abspath(args.bin) + os.pathsep + os.environ["PATH"])
    image = (ROOT / "examples" / "app.bin").read_bytes()
    expected = model.upgrade_file(image, "crc32", "little", 1024)
    final = model.final_name("app.bin", image, "crc32", "little")
    failures = []
    found = recipes()
    for kind, code in found:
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
                    failures.append("%s recipe, %s: status %d\n%s%s" % (
                        kind, "with the image" if with_image else "without it", proc.returncode,
                        proc.stdout, proc.stderr))
    for failure in failures:
        print("FAIL", failure)
    print("%d recipes; %d failures" % (len(found), len(failures)))
    return 1 if failures or len(found) < 2 else 0


if __name__ == "__main__":
    sys.exit(main())
