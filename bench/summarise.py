#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""Turns end_to_end.sh's rounds (one hyperfine export each) into medians and
ratios. Usage: summarise.py MEMORY.txt ROUND.json..."""
import json
import statistics
import sys

runs = {}
for name in sys.argv[2:]:
    for r in json.load(open(name))["results"]:
        # "floor:512#2" is one more run of "floor:512".
        runs.setdefault(r["command"].split("#")[0], []).extend(r["times"])
median = {label: statistics.median(times) for label, times in runs.items()}


def order(label):
    size, method, block = label.split(":", 1)[1].split("-")
    return (-int(size), method, int(block))


print(f"{len(sys.argv) - 2} rounds")
print("| job | fwSealcode s (min-max) | x best floor | x parallel floor | Python s | "
      "faster than Python | Wine s | Wine x native | baseline s | faster than baseline | "
      "Wine x baseline |")
print("|---|---|---|---|---|---|---|---|---|---|---|")
for label in sorted((k for k in runs if k.startswith("tool:")), key=order):
    job = label.split(":", 1)[1]
    size, method, block = job.split("-")
    t = median[label]
    floor = median.get("floor:" + size)
    py = median.get("python:" + job)
    wine = median.get("wine:" + job)
    base = median.get("baseline:" + job)
    parallel = median.get("parallelfloor:" + size)
    print(f"| {size} MiB {method} B={block} | {t:.3f} ({min(runs[label]):.3f}-{max(runs[label]):.3f}) | "
          f"{t / floor:.2f} | " + (f"{t / parallel:.2f}" if parallel else "") + " | " +
          (f"{py:.3f} | {py / t:.1f}x" if py else " | ") + " | " +
          (f"{wine:.3f} | {wine / t:.2f}" if wine else " | ") + " | " +
          (f"{base:.3f} | {base / t:.2f}x" if base else " | ") + " | " +
          (f"{wine / base:.2f}" if wine and base else "") + " |")
for size in ("512", "16", "4"):
    times = runs["floor:" + size]
    print(f"\nbest I/O floor {size} MiB: {median['floor:' + size]:.3f} s "
          f"({min(times):.3f}-{max(times):.3f}, {len(times)} runs)", end="")
    plain = runs.get("plainfloor:" + size)
    if plain:
        print(f"; plain floor {median['plainfloor:' + size]:.3f} s "
              f"({median['plainfloor:' + size] / median['floor:' + size]:.2f}x the best)", end="")
    parallel = runs.get("parallelfloor:" + size)
    if parallel:
        print(f"; parallel floor {median['parallelfloor:' + size]:.3f} s "
              f"({median['parallelfloor:' + size] / median['floor:' + size]:.2f}x the best)", end="")
print()
print("\n| peak RSS, native, 16 MiB image | KiB |\n|---|---|")
for line in open(sys.argv[1]):
    label, kib = line.strip().split("=")
    print(f"| {label} | {kib} |")
