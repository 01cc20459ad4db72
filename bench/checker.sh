#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Timing of fwSealcheck beside `cat FILE`, the cost of reading the file, in ONE
# hyperfine run: every job RUNS times, interleaved in a shuffled order, so
# that all jobs share the machine's changing conditions. Warm cache (each job
# runs once first, not counted), a fresh process each run, medians.
# The hard inputs' verdicts are checked once before timing, against the
# independent model (tests/model.py) where a layout must be found. Then the
# peak RSS of one run of every job.
# Usage: bench/checker.sh [RUNS] [MiB] [BASELINE]
#   RUNS      timed runs of every job, default 7
#   MiB       the size of the large inputs, default 256; 512 works too
#   BASELINE  an earlier fwSealcheck to set beside this one (optional): every
#             fwSealcheck job runs with it too, as "JOB, baseline", in the same
#             shuffled order
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-7}
mib=${2:-256}
baseline=${3:-}
case "$baseline" in /* | "") ;; *) baseline=$(pwd)/$baseline ;; esac
tool=$root/build/native/fwSealcode
check=$root/build/native/fwSealcheck
wincheck=$root/build/win32/fwSealcheck.exe
one="taskset -c 0"
work=$(mktemp -d "${TMPDIR:-/tmp}/fwsealcheck-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

seal() {  # image, method, block, file name: the sealed file under a name with no clue
  "$tool" -n "$1" -t "$2" -s "$3" >/dev/null
  mv "$1.$2["*"]" "$4"
}
head -c "${mib}M" /dev/urandom > img
seal img crc32 1024 noname.bin
"$tool" -n img -t crc32 -s 1024 >/dev/null
mv img.crc32\[*\] blocks.crc32  # the method from the name
seal img sum32 4096 sum.bin
cp img random.bin  # nothing sealed: what a scan of N MiB costs
# The hard inputs.
{ head -c 12 /dev/zero && head -c $((mib * 1048576 - 12)) /dev/urandom; } > hardA.bin
{ head -c 1M /dev/zero && head -c 4M /dev/urandom; } > imgB
seal imgB sum32 0 hardB.bin
head -c "${mib}M" /dev/zero > hardC.bin
{ head -c 16M /dev/zero && head -c 48M /dev/urandom; } > imgD
seal imgD sum32 4096 hardD.bin
head -c "$(stat -c %s hardB.bin)" /dev/urandom > randomB.bin
head -c "$(stat -c %s hardD.bin)" /dev/urandom > randomD.bin
sync

echo "Verdicts of the hard inputs (checked once, not timed):"
/usr/bin/python3 - "$root/tests" <<'PY'
import sys
sys.path.insert(0, sys.argv[1])
import model
# B and D must be what the model makes of their images; then their layout is
# the one to find.
for name, image, block in (("hardB.bin", "imgB", 0), ("hardD.bin", "imgD", 4096)):
    made = model.upgrade_file(open(image, "rb").read(), "sum32", "little", block)
    if made != open(name, "rb").read():
        sys.exit(f"{name} is not the model's file of {image}")
PY
verdict() {  # fwSealcheck, file, expected (a word of the report, or "not OK"), what that is
  line=$("$1" "$2" 2>&1) && status=0 || status=$?
  line=$(printf '%s' "$line" | head -c 160)
  case "$3" in
    "not OK") [ "$status" -ne 0 ] && ok=yes || ok=NO ;;
    *) [ "$status" -eq 0 ] && case "$line" in *"$3"*) ok=yes ;; *) ok=NO ;; esac || ok=NO ;;
  esac
  printf '  %s (%s): %s -- status %s: %s\n' "$2" "$4" "$ok" "$status" "$line"
}
# C's smallest block size: the least B for which some image of L bytes makes
# a file of C's length, L + 4 ceil(L / B) + 4 bytes.
smallestC=$(python3 -c '
import sys
n = int(sys.argv[1]) * 2**20 - 4
def fits(b):
    k = n // (b + 4)
    return any(0 <= n - 4 * j and -(-(n - 4 * j) // b) == j for j in (k, k + 1))
print(next(b for b in range(1, n + 1) if fits(b)))' "$mib")
for exe in "$check" ${baseline:+"$baseline"}; do
  [ "$exe" = "$check" ] || echo "The baseline's:"
  verdict "$exe" hardA.bin "not OK" "no valid layout"
  verdict "$exe" hardB.bin "OK sum32 little, whole" "sum32 whole"
  verdict "$exe" hardC.bin "OK sum32 little, blocks of $smallestC," "every sum32 layout its length allows: the smallest block size reported"
  verdict "$exe" hardD.bin "OK sum32 little, blocks of 4096" "sum32 blocks of 4096"
done
echo

# label=command; the label's first word says what the row is compared with.
jobs=""
job() { jobs="$jobs$1=$2
"; }
checks() {  # label, CPUs ("" or "$one "), arguments: this fwSealcheck, and the baseline if any
  job "$1" "$2$check $3"
  [ -z "$baseline" ] || job "$1, baseline" "$2$baseline $3"
}
job "cat" "cat noname.bin"
job "one CPU, cat" "$one cat noname.bin"
checks "find B and the method" "" "-q noname.bin"
checks "one CPU, find B and the method" "$one " "-q noname.bin"
checks "method from the name" "" "-q blocks.crc32"
checks "one CPU, method from the name" "$one " "-q blocks.crc32"
checks "all known" "" "-q -t crc32 -e little -s 1024 noname.bin"
checks "one CPU, all known" "$one " "-q -t crc32 -e little -s 1024 noname.bin"
checks "sum32 blocks of 4096, nothing known" "" "-q sum.bin"
checks "one CPU, random ${mib} MiB" "$one " "-q random.bin"
checks "one CPU, random 5 MiB" "$one " "-q randomB.bin"
checks "one CPU, random 64 MiB" "$one " "-q randomD.bin"
checks "one CPU, A: 12 zero bytes, random" "$one " "-q hardA.bin"
checks "one CPU, B: 1 MiB zeros, 4 random, sum32 whole" "$one " "-q hardB.bin"
checks "one CPU, C: zeros" "$one " "-q hardC.bin"
checks "one CPU, D: 16 MiB zeros, 48 random, sum32 blocks of 4096" "$one " "-q hardD.bin"
if [ -f "$wincheck" ]; then
  # One Wine process waits meanwhile, so that no run starts the Wine server.
  # It reads a FIFO that this script holds open, so it ends with the script;
  # the server starts first, without the FIFO, lest it hold it open too.
  export WINEPREFIX="${WINEPREFIX:-${TMPDIR:-/tmp}/fwsealcode-wine}"
  "$root/tools/wine-run" cmd /c exit >/dev/null 2>&1 </dev/null || true
  mkfifo hold
  "$root/tools/wine-run" cmd /c pause <hold >/dev/null 2>&1 &
  exec 9>hold
  job "win32 find B and the method" "$root/tools/wine-run $wincheck -q noname.bin"
  job "win32 all known" "$root/tools/wine-run $wincheck -q -t crc32 -e little -s 1024 noname.bin"
fi
printf '%s' "$jobs" > jobs.txt

# The warm-up runs come first; then every job RUNS times, shuffled.
: > order.txt
n=0
while [ "$n" -lt "$runs" ]; do sed "s/=/#$n=/" jobs.txt >> order.txt; n=$((n + 1)); done
shuf order.txt > shuffled.txt
args=""
while IFS='=' read -r label command; do
  args="$args --command-name 'warm:$label' '$command'"
done < jobs.txt
while IFS='=' read -r label command; do
  args="$args --command-name '$label' '$command'"
done < shuffled.txt
echo "load before: $(cat /proc/loadavg); $(nproc) CPUs"
# -i: the hard inputs end with a status that is no success; their verdicts
# were checked above.
eval hyperfine -N -i --style none --runs 1 --output null --export-json times.json "$args" \
  >/dev/null 2>hyperfine.txt || { cat hyperfine.txt >&2; exit 1; }
echo "load after:  $(cat /proc/loadavg)"

while IFS='=' read -r label command; do
  # shellcheck disable=SC2086
  printf '%s=%s\n' "$label" "$(/usr/bin/time -f %M $command 2>&1 >/dev/null | tail -n 1)" >> memory.txt
done < jobs.txt

/usr/bin/python3 - times.json memory.txt "$mib" <<'PY'
import json, os, statistics, sys
runs = {}
for r in json.load(open(sys.argv[1]))["results"]:
    label = r["command"]
    if not label.startswith("warm:"):
        runs.setdefault(label.split("#")[0], []).extend(r["times"])
memory = dict(line.rstrip("\n").split("=", 1) for line in open(sys.argv[2]))
median = {label: statistics.median(times) for label, times in runs.items()}
size = {label: os.path.getsize(next(w for w in cmd.split() if w.endswith(".bin") or w.endswith(".crc32")))
        for label, cmd in (line.rstrip("\n").split("=", 1) for line in open("jobs.txt"))}
def rate(label):  # GB/s
    return size[label] / median[label] / 1e9
print(f"{len(runs['cat'])} runs a job")
old = lambda label: label.endswith(", baseline")  # an earlier fwSealcheck's row
based = any(old(label) for label in runs)
print("| job | median s (min-max) | x cat | GB/s | x taskset -c 0 cat | peak RSS KiB |"
      + (" x baseline |" if based else ""))
print("|---|---|---|---|---|---|" + ("---|" if based else ""))
order = [line.split("=", 1)[0] for line in open("jobs.txt")]
for label in order:
    one = label.startswith("one CPU, ")
    floor = "one CPU, cat" if one else "cat"
    # x cat: this job's time over cat's time for as many bytes.
    ratio = rate(floor) / rate(label)
    times = runs[label]
    print(f"| {label} | {median[label]:.3f} ({min(times):.3f}-{max(times):.3f}) | "
          + ("" if one else f"{ratio:.2f}") + f" | {rate(label):.2f} | "
          + (f"{ratio:.2f}" if one else "") + f" | {memory.get(label, '')} |"
          # x baseline: this job's time over the baseline's.
          + ((f" {median[label] / median[label + ', baseline']:.2f} |"
              if label + ", baseline" in median else " |") if based else ""))
print()
def show(what, value, met, goal):
    print(f"- {what}: {value}; goal {goal}: {'met' if met else 'missed'}")
x = lambda label: rate("cat") / rate(label)
show("find B and the method, all CPUs", f"{x('find B and the method'):.2f}x cat",
     x("find B and the method") <= 2, "<= 2x cat")
r = rate("one CPU, find B and the method")
show("find B and the method, one CPU", f"{r:.2f} GB/s", r >= 1.5, ">= 1.5 GB/s")
show("method from the name, all CPUs", f"{x('method from the name'):.2f}x cat",
     x("method from the name") <= 1.5, "<= 1.5x cat")
for label in order:
    if label[9:11] in ("A:", "B:", "C:", "D:") and not old(label):
        ref = {"A:": f"one CPU, random {sys.argv[3]} MiB", "C:": f"one CPU, random {sys.argv[3]} MiB",
               "B:": "one CPU, random 5 MiB", "D:": "one CPU, random 64 MiB"}[label[9:11]]
        limit = median[ref] + 1.0
        show(label[9:], f"{median[label]:.2f} s against {limit:.2f} s", median[label] <= limit,
             "a random file's scan on one CPU + 1 s")
native = max(int(v) for k, v in memory.items()
             if not k.startswith("win32") and not old(k) and v.isdigit())
show("peak RSS of the native build, largest", f"{native} KiB", native <= 16384, "<= 16 MiB")
if "win32 find B and the method" in median:
    w = median["win32 find B and the method"] / median["find B and the method"]
    show("Wine detection", f"{w:.2f}x native", w <= 1.5, "<= 1.5x native")
    print(f"- Wine, all known: {median['win32 all known'] / median['all known']:.2f}x native "
          "(Wine starts a process in about 40 ms)")
PY
