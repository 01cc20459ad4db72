#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# fwSealcheck on files that start with zero bytes, the inputs that once made
# detection slow or left a valid file unfound, beside random files of the
# same sizes, whose scan is the cost to stay near:
#   A  256 MiB: 12 zero bytes, then random data (no layout)
#   B  1 MiB of zeros, then 4 MiB of random data, sum32 whole (valid)
#   C  256 MiB of zeros (valid under every sum32 layout its length allows)
#   D  a 64 MiB image that starts with 16 MiB of zeros, sum32 in blocks of 4096
# No method in the names, so both are looked for. The jobs are interleaved:
# each round is one hyperfine pass that runs every job once, in an order of
# its own (shuf, seeded by the round). fwSealcheck writes nothing, so there
# is no output to clear between runs. Then peak memory and each verdict.
# Usage: bench/zero_runs.sh [ROUNDS] [BASELINE]
#   ROUNDS    rounds after one warm-up round, default 7 (the goals want >= 5)
#   BASELINE  an earlier fwSealcheck to set beside this one (optional)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
rounds=${1:-7}
baseline=${2:-}
tool=$root/build/native/fwSealcode
check=$root/build/native/fwSealcheck
work=$(mktemp -d "${TMPDIR:-/tmp}/fwsealcheck-zeros.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

head -c 256M /dev/urandom > random256.bin
head -c 64M random256.bin > random64.bin
head -c 5M random256.bin > random5.bin
{ head -c 12 /dev/zero; head -c $((256 * 1048576 - 12)) random256.bin; } > a.bin
{ head -c 1M /dev/zero; head -c 4M random256.bin; } > img
"$tool" -n img -t sum32 -s 0 >/dev/null && mv img.sum32\[*\] b.bin
head -c 256M /dev/zero > c.bin
{ head -c 16M /dev/zero; head -c 48M random256.bin; } > img
"$tool" -n img -t sum32 -s 4096 >/dev/null && mv img.sum32\[*\] d.bin
rm -f img
sync

commands=""
add() { commands="$commands$1=$2
"; }
for file in random256 random64 random5 a b c d; do
  add "new:$file" "$check -q $file.bin"
  [ -z "$baseline" ] || add "old:$file" "$baseline -q $file.bin"
done
printf '%s' "$commands" > commands.txt
. "$root/bench/rounds.sh"
# Invalid files and "cannot tell" end in status 1 or 2.
interleaved_rounds "$rounds" "-i" 2>/dev/null

/usr/bin/python3 - round*.json <<'PY'
import json, statistics, sys
runs = {}
for name in sys.argv[1:]:
    for r in json.load(open(name))["results"]:
        runs.setdefault(r["command"], {"wall": [], "cpu": []})
        runs[r["command"]]["wall"].extend(r["times"])
        runs[r["command"]]["cpu"].append(r["user"] + r["system"])  # one run a round
print(f"{len(sys.argv) - 1} rounds, medians")
print("| job | wall s (min-max) | CPU s |\n|---|---|---|")
for label in sorted(runs):
    wall, cpu = runs[label]["wall"], runs[label]["cpu"]
    print(f"| {label} | {statistics.median(wall):.3f} ({min(wall):.3f}-{max(wall):.3f}) | "
          f"{statistics.median(cpu):.3f} |")
PY
echo
echo "| job | peak RSS KiB | status | verdict |"
echo "|---|---|---|---|"
for file in a b c d random256; do
  for which in new old; do
    exe=$check
    if [ "$which" = old ]; then [ -n "$baseline" ] || continue; exe=$baseline; fi
    status=0
    /usr/bin/time -o rss -f %M "$exe" $file.bin > verdict 2>&1 || status=$?
    printf '| %s:%s | %s | %s | %.110s |\n' "$which" "$file" "$(tail -n 1 rss)" "$status" "$(head -n 1 verdict)"
  done
done
