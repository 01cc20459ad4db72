# SPDX-License-Identifier: Apache-2.0
# Sourced by the end-to-end benchmarks. Runs every job of commands.txt
# (label=command lines) once a round, rounds 0 to ROUNDS, each in another
# order (shuf, seeded by the round), as one hyperfine pass a round that
# writes roundN.json; round 0 warms the cache and is removed. OPTIONS go to
# hyperfine as written (eval), so that they may hold quoted words. The load
# is printed before and after.
interleaved_rounds() {  # ROUNDS OPTIONS
  echo "load before: $(cat /proc/loadavg); $(nproc) CPUs"
  round=0
  while [ "$round" -le "$1" ]; do
    args=""
    yes "$round" | head -c 65536 > seed
    shuf --random-source=seed commands.txt > order.txt
    while IFS='=' read -r label command; do
      args="$args --command-name '$label' '$command'"
    done < order.txt
    eval hyperfine -N --style none --runs 1 "$2" --export-json "round$round.json" $args >/dev/null
    round=$((round + 1))
  done
  echo "load after:  $(cat /proc/loadavg)"
  rm -f round0.json
}
