#!/bin/sh
# End-to-end timing of build/native/fwSealcode against its peers on random
# images: the I/O floor, a Python script with zlib and srec_cat. Prints a
# Markdown table (medians, min-max spread, ratios) and peak memory at 512 MiB.
# Usage: bench/end_to_end.sh [RUNS]   (build first with -DFWSEALCODE_BENCH=ON)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-5}
tool=$root/build/native/fwSealcode
floor=$root/build/native/bench/io_floor
peer="/usr/bin/python3 $root/bench/peer.py"
work=$(mktemp -d "${TMPDIR:-/tmp}/fwsealcode-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

head -c 64M /dev/urandom > img64
head -c 512M /dev/urandom > img512
head -c 1M /dev/urandom > img1
clean='rm -f img*.* out.bin; sync'

time_one() {  # label, command: appends one JSON file per label
  hyperfine --style none --runs "$runs" --warmup 1 --prepare "$clean" \
    --export-json "$1.json" --command-name "$1" "$2" >/dev/null
}

for size in 64 512; do
  for method in crc32 sum32; do
    for block in 0 1024 4096; do
      key="$size-$method-$block"
      time_one "tool:$key" "$tool -n img$size -t $method -s $block"
      time_one "python:$key" "$peer img$size $method little $block"
    done
  done
  time_one "floor:$size" "$floor img$size img$size.tmp img$size.out"
  time_one "srec_cat:$size" "srec_cat img$size -binary -crc32-l-e -maximum-addr img$size -binary -o out.bin -binary"
done
time_one "tool:1-crc32-1" "$tool -n img1 -t crc32 -s 1"
time_one "python:1-crc32-1" "$peer img1 crc32 little 1"
time_one "tool:1-sum32-1" "$tool -n img1 -t sum32 -s 1"
time_one "python:1-sum32-1" "$peer img1 sum32 little 1"

peak() {  # label, command
  eval "$clean"
  /usr/bin/time -v sh -c "$2 >/dev/null" 2>"$1.mem" || true
}
peak "mem:tool:whole" "$tool -n img512 -t crc32"
peak "mem:tool:4096" "$tool -n img512 -t crc32 -s 4096"
peak "mem:python:4096" "$peer img512 crc32 little 4096"
peak "mem:floor" "$floor img512 img512.tmp img512.out"
peak "mem:srec_cat" "srec_cat img512 -binary -crc32-l-e -maximum-addr img512 -binary -o out.bin -binary"

/usr/bin/python3 "$root/bench/summarise.py" "$work"
