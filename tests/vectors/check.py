#!/usr/bin/env python3
"""Every golden vector: the model gives its bytes, fwSealcode writes the same
file under the same name, and fwSealcheck finds its parameters."""
import argparse
import json
import os
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parents[1]
sys.path.insert(0, str(HERE.parent))
import model  # noqa: E402
import wine  # noqa: E402


def vectors():
    for line in (HERE / "manifest.txt").read_text().splitlines():
        if line and not line.startswith("#"):
            final, method, order, block, length, tag, image = line.split()
            image = b"" if image == "-" else bytes.fromhex(image)
            assert len(image) == int(length), final
            yield final, method, order, int(block), tag, image


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    parser.add_argument("--checker", required=True)
    parser.add_argument("--platform", default="native")
    args = parser.parse_args()
    prefix = wine.command_prefix(args.platform)
    args.tool, args.checker = os.path.abspath(args.tool), os.path.abspath(args.checker)
    problems = []
    count = 0
    with tempfile.TemporaryDirectory(prefix="fwseal-vectors-") as folder:
        for final, method, order, block, tag, image in vectors():
            count += 1
            stored = (HERE / final).read_bytes()
            if stored != model.upgrade_file(image, method, order, block) or \
                    model.tag(image, method, order) != tag:
                problems.append(final + ": the model disagrees with the stored vector")
            base = final[:final.index("." + method + "[")]
            Path(folder, base).write_bytes(image)
            run = subprocess.run(prefix + [args.tool, "-n", base, "-t", method, "-e", order, "-s", str(block)],
                                 cwd=folder, capture_output=True, stdin=subprocess.DEVNULL, timeout=120)
            written = Path(folder, final)
            if run.returncode != 0 or not written.exists() or written.read_bytes() != stored:
                problems.append(final + ": fwSealcode wrote something else: %r" % run.stdout)
            for given in ([], ["-t", method, "-e", order, "-s", str(block)]):
                check = subprocess.run(prefix + [args.checker, "--json"] + given + [str(HERE / final)],
                                       capture_output=True, stdin=subprocess.DEVNULL, timeout=120)
                report = json.loads(check.stdout)
                layouts = [report] + report.get("also_valid", [])
                found = {(l.get("method"), l.get("order"), l.get("block_size")) for l in layouts}
                # The empty image reads as whole mode; one full block as the image's length.
                want = (method, order, 0 if not image else min(block, len(image)) if block else 0)
                if given:
                    want = (method, order, block)
                if check.returncode != 0 or want not in found or report.get("tag") != tag:
                    problems.append("%s: fwSealcheck %s gave %s" % (final, given, check.stdout))
    for problem in problems:
        print("FAIL", problem)
    print("%d vectors, %d problems" % (count, len(problems)))
    return 1 if problems or count == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
