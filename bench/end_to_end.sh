#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# End-to-end timing of fwSealcode beside the I/O floors and the Python script.
# The jobs are interleaved: each round is one hyperfine pass that runs every
# job once (the best floor three times), so that every job sees the same changes of the machine's
# conditions, and each round takes them in another order (shuf, seeded by the
# round), so that no job always follows the same one: a run that follows a
# large write pays for that write's writeback. The medians over the rounds
# give the ratios.
# Every run starts from fresh output: the prepare step (settle.sh) removes
# the outputs and waits until the kernel has written back, by itself, what
# the runs before left dirty. Nothing syncs, since a user's run does not:
# each run pays for the writeback that it starts itself, and not for the
# backlog of a dozen 512 MiB runs before it. The machine's load is printed
# before and after. Prints medians and ratios (bench/summarise.py), then peak memory.
# Usage: bench/end_to_end.sh [ROUNDS] [BASELINE] [JOBS]
#   ROUNDS    rounds after one warm-up round, default 7 (the goals want >= 7)
#   BASELINE  an earlier fwSealcode to set beside this one (optional; "" for none)
#   JOBS      an extended regular expression: only the jobs whose labels
#             (tool:512-crc32-256, python:512-crc32-0, ...) match it, besides
#             the floors, which always run
# The win32 build under Wine joins the round when build/win32 has it.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
rounds=${1:-7}
baseline=${2:-}
only=${3:-}
tool=$root/build/native/fwSealcode
wintool=$root/build/win32/fwSealcode.exe
floor=$root/build/native/bench/io_floor
python="/usr/bin/python3 $root/bench/peer.py"
work=$(mktemp -d "${TMPDIR:-/tmp}/fwsealcode-bench.XXXXXX")
trap 'rm -rf "$work"; [ -z "${keeper:-}" ] || kill "$keeper" 2>/dev/null || true' EXIT
cd "$work"
head -c 512M /dev/urandom > img512
head -c 16M /dev/urandom > img16
head -c 4M /dev/urandom > img4
# The images are written back once, before any timed run, so that the
# settle step waits only for what the runs leave (this is no sync between runs).
sync img512 img16 img4

commands=""
add() { commands="$commands$1=$2
"; }
job() {  # label, image, method, block: the tool, and the baseline if any
  add "tool:$1" "$tool -n $2 -t $3 -s $4"
  [ -z "$baseline" ] || add "baseline:$1" "$baseline -n $2 -t $3 -s $4"
}
wine=""
if [ -x "$wintool" ] || [ -f "$wintool" ]; then
  # One Wine process waits meanwhile, so that no run starts the Wine server.
  export WINEPREFIX="${WINEPREFIX:-${TMPDIR:-/tmp}/fwsealcode-wine}"
  sh -c 'sleep 100000 | "$0" cmd /c pause' "$root/tools/wine-run" >/dev/null 2>&1 &
  keeper=$!
  "$root/tools/wine-run" cmd /c exit >/dev/null 2>&1 </dev/null || true
  wine="$root/tools/wine-run $wintool"
fi
# The best floor (the output's space set aside, as the tool does) is what
# every ratio divides by, so it runs three times a round; the plain floor,
# which lets the file system extend its file page by page, once.
for n in 1 2 3; do
  add "floor:512#$n" "$floor img512 img512.tmp img512.out reserve"
  add "floor:16#$n" "$floor img16 img16.tmp img16.out reserve"
  add "floor:4#$n" "$floor img4 img4.tmp img4.out reserve"
done
add "plainfloor:512" "$floor img512 img512.tmp img512.out"
# The floor of the tool's own way with a large image: both passes on threads.
add "parallelfloor:512" "$floor img512 img512.tmp img512.out reserve parallel"
add "plainfloor:16" "$floor img16 img16.tmp img16.out"
add "plainfloor:4" "$floor img4 img4.tmp img4.out"
for method in crc32 sum32; do
  for block in 0 256 1024 4096 65536 1048576; do job "512-$method-$block" img512 $method $block; done
done
job "16-crc32-16" img16 crc32 16
job "4-crc32-1" img4 crc32 1
add "python:512-crc32-0" "$python img512 crc32 little 0"
add "python:512-sum32-0" "$python img512 sum32 little 0"
add "python:512-crc32-1024" "$python img512 crc32 little 1024"
add "python:512-sum32-1024" "$python img512 sum32 little 1024"
add "python:16-crc32-16" "$python img16 crc32 little 16"
add "python:4-crc32-1" "$python img4 crc32 little 1"
if [ -n "$wine" ]; then
  for job in "512 crc32 0" "512 sum32 0" "512 crc32 1024" "512 sum32 1024"; do
    set -- $job
    add "wine:$1-$2-$3" "$wine -n img$1 -t $2 -s $3"
  done
fi

if [ -n "$only" ]; then
  commands=$(printf '%s' "$commands" | awk -F= -v only="$only" '$1 ~ /^(plain|parallel)?floor:/ || $1 ~ only')
  commands="$commands
"
fi
printf '%s' "$commands" > commands.txt
. "$root/bench/rounds.sh"
interleaved_rounds "$rounds" "--prepare '$root/bench/settle.sh'"

# Peak resident memory, in KiB, of the native build.
for block in 0 1 4096 1073741824; do
  rm -f img*.*
  printf 'mem:native:%s=' "$block" >> memory.txt
  /usr/bin/time -f %M "$tool" -n img16 -t crc32 -s $block 2>&1 >/dev/null | tail -n 1 >> memory.txt
done
/usr/bin/python3 "$root/bench/summarise.py" memory.txt round*.json
