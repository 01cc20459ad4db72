#!/bin/sh
# End-to-end timing of fwSealcode beside the I/O floor and the Python script,
# in ONE hyperfine run, so that every figure shares the machine's conditions.
# Every run starts from fresh output: the prepare step removes it and syncs.
# Prints medians and ratios (bench/summarise.py), then peak memory.
# Usage: bench/end_to_end.sh [RUNS] [BASELINE]
#   RUNS      runs per command, default 7 (the goals want medians of >= 5)
#   BASELINE  an earlier fwSealcode to set beside this one (optional)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-7}
baseline=${2:-}
tool=$root/build/native/fwSealcode
floor=$root/build/native/bench/io_floor
python="/usr/bin/python3 $root/bench/peer.py"
work=$(mktemp -d "${TMPDIR:-/tmp}/fwsealcode-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
head -c 512M /dev/urandom > img512
head -c 16M /dev/urandom > img16
head -c 4M /dev/urandom > img4

set --  # label=command pairs, in the order hyperfine runs them
add() { set -- "$@" "$1=$2"; commands="${commands:-}$1=$2
"; }
job() {  # label, image, method, block: the tool, and the baseline if any
  add "tool:$1" "$tool -n $2 -t $3 -s $4"
  [ -z "$baseline" ] || add "baseline:$1" "$baseline -n $2 -t $3 -s $4"
}
add "floor:512" "$floor img512 img512.tmp img512.out"
add "floor:16" "$floor img16 img16.tmp img16.out"
add "floor:4" "$floor img4 img4.tmp img4.out"
for method in crc32 sum32; do
  for block in 0 256 1024 4096 65536 1048576; do job "512-$method-$block" img512 $method $block; done
done
job "16-crc32-16" img16 crc32 16
job "4-crc32-1" img4 crc32 1
add "python:512-crc32-0" "$python img512 crc32 little 0"
add "python:512-sum32-0" "$python img512 sum32 little 0"
add "python:512-crc32-1024" "$python img512 crc32 little 1024"
add "python:16-crc32-16" "$python img16 crc32 little 16"
add "python:4-crc32-1" "$python img4 crc32 little 1"

args=""
printf '%s' "$commands" > commands.txt
while IFS='=' read -r label command; do
  args="$args --command-name '$label' '$command'"
done < commands.txt
eval hyperfine -N --style basic --runs "$runs" --warmup 1 --prepare "'rm -f img*.*; sync'" \
  --export-json times.json $args >/dev/null

# Peak resident memory, in KiB, of the native build.
for block in 0 1 4096 1073741824; do
  rm -f img*.*
  printf 'mem:native:%s=' "$block" >> memory.txt
  /usr/bin/time -f %M "$tool" -n img16 -t crc32 -s $block 2>&1 >/dev/null | tail -n 1 >> memory.txt
done
/usr/bin/python3 "$root/bench/summarise.py" times.json memory.txt
