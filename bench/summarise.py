#!/usr/bin/python3
"""Turns the hyperfine and /usr/bin/time results of end_to_end.sh into tables."""
import glob
import json
import os
import re
import statistics
import sys

work = sys.argv[1]
runs = {}
for path in glob.glob(os.path.join(work, "*.json")):
    for result in json.load(open(path))["results"]:
        runs[result["command"]] = result["times"]


def cell(label):
    times = runs[label]
    return statistics.median(times), min(times), max(times)


print("| image | method | block | fwSealcode s (min-max) | Python s | speed-up vs Python | vs I/O floor | vs srec_cat |")
print("|---|---|---|---|---|---|---|---|")
for key in sorted(k.split(":", 1)[1] for k in runs if k.startswith("tool:")):
    size, method, block = key.split("-")
    med, lo, hi = cell("tool:" + key)
    py = cell("python:" + key)[0]
    floor = runs.get("floor:" + size)
    srec = runs.get("srec_cat:" + size)
    vs_floor = f"{med / statistics.median(floor):.2f}x floor" if floor and block == "0" else ""
    vs_srec = (f"{statistics.median(srec) / med:.2f}x faster" if srec and block == "0" and method == "crc32"
               else "")
    print(f"| {size} MiB | {method} | {block} | {med:.3f} ({lo:.3f}-{hi:.3f}) | {py:.3f} | "
          f"{py / med:.2f}x | {vs_floor} | {vs_srec} |")
for size in ("64", "512"):
    for peer in ("floor", "srec_cat"):
        med, lo, hi = cell(f"{peer}:{size}")
        print(f"\n{peer} {size} MiB: {med:.3f} s ({lo:.3f}-{hi:.3f})", end="")
print("\n\n| run at 512 MiB | peak resident memory |")
print("|---|---|")
for path in sorted(glob.glob(os.path.join(work, "mem:*.mem"))):
    match = re.search(r"Maximum resident set size \(kbytes\): (\d+)", open(path).read())
    label = os.path.basename(path)[4:-4]
    print(f"| {label} | {int(match.group(1)) / 1024:.1f} MiB |" if match else f"| {label} | ? |")
