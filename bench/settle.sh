#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# The prepare step of every timed run: removes the outputs of the run before
# and waits, up to 10 s, until the kernel has written back what earlier runs
# left dirty, as it does by itself; nothing is synced. So each run pays for
# its own writes, and not for the backlog of the 512 MiB runs before it.
# "Written back" is: nothing under writeback, and less dirty than one 512 MiB
# output (this machine idles at a few hundred MiB dirty).
rm -f img*.* ./*.tmp ./*.out
i=0
while [ "$i" -lt 100 ]; do
  set -- $(awk '/^Dirty:/ { d = $2 } /^Writeback:/ { w = $2 } END { print d, w }' /proc/meminfo)
  [ "$1" -lt 524288 ] && [ "$2" -eq 0 ] && break
  sleep 0.1
  i=$((i + 1))
done
