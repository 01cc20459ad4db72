#!/bin/sh
# Timing of fwSealcheck on 512 MiB upgrade files beside `cat FILE`, the cost
# of reading them, in ONE hyperfine run with a warm cache. Then peak memory.
# Usage: bench/checker.sh [RUNS]   (default 7; the goals want medians of >= 5)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-7}
tool=$root/build/native/fwSealcode
check=$root/build/native/fwSealcheck
wincheck=$root/build/win32/fwSealcheck.exe
work=$(mktemp -d "${TMPDIR:-/tmp}/fwsealcheck-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
head -c 512M /dev/urandom > img
"$tool" -n img -t crc32 -e big -s 4096 >/dev/null
"$tool" -n img -t sum32 -s 4096 >/dev/null
mv img.crc32\[*\] blocks.crc32
mv img.sum32\[*\] blocks.sum32
"$tool" -n img -t crc32 -s 0 >/dev/null
mv img.crc32\[*\] whole.crc32
cp blocks.crc32 noname.bin  # no method in the name: both are looked for

args=""
add() { args="$args --command-name '$1' '$2'"; }
add "cat" "cat blocks.crc32"
add "known crc32 B=4096" "$check -q -t crc32 -e big -s 4096 blocks.crc32"
add "known sum32 B=4096" "$check -q -t sum32 -e little -s 4096 blocks.sum32"
add "known crc32 whole" "$check -q -t crc32 -e little -s 0 whole.crc32"
add "find B, crc32 from the name" "$check -q blocks.crc32"
add "find B, sum32 from the name" "$check -q blocks.sum32"
add "find B and the method" "$check -q noname.bin"
if [ -x "$wincheck" ]; then
  export WINEPREFIX="${WINEPREFIX:-${TMPDIR:-/tmp}/fwsealcode-wine}" WINEDEBUG=-all
  add "win32 known crc32 B=4096" "wine $wincheck -q -t crc32 -e big -s 4096 blocks.crc32"
  add "win32 find B, crc32" "wine $wincheck -q blocks.crc32"
fi
eval hyperfine -N --style basic --runs "$runs" --warmup 2 --output null --export-json times.json \
  "$args" >/dev/null

/usr/bin/python3 - times.json <<'PY'
import json, statistics, sys
results = json.load(open(sys.argv[1]))["results"]
median = {r["command"]: statistics.median(r["times"]) for r in results}
cat = median["cat"]
print("| job | median s | x cat |\n|---|---|---|")
for r in results:
    t = median[r["command"]]
    print(f"| {r['command']} | {t:.3f} | {t / cat:.2f} |")
PY
echo
echo "| peak RSS | KiB |"
echo "|---|---|"
for args in "-t crc32 -e big -s 4096 blocks.crc32" "blocks.crc32" "noname.bin"; do
  # shellcheck disable=SC2086
  printf '| native %s | %s |\n' "$args" "$(/usr/bin/time -f %M "$check" -q $args 2>&1)"
done
if [ -x "$wincheck" ]; then
  for args in "-t crc32 -e big -s 4096 blocks.crc32" "blocks.crc32"; do
    # shellcheck disable=SC2086
    printf '| win32 under Wine %s | %s |\n' "$args" "$(/usr/bin/time -f %M wine "$wincheck" -q $args 2>&1)"
  done
  printf '| Wine alone (cmd /c exit) | %s |\n' "$(/usr/bin/time -f %M wine cmd /c exit 2>&1)"
fi
