#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""The same job in Python: unbuffered reads and writes with the tool's pattern.
Whole mode copies through 1 MiB reads; block mode makes one read and two writes
per block. Usage: peer.py IMAGE METHOD BYTEORDER BLOCKSIZE"""
import os
import sys
import zlib

name, method, order, block = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
checksum = (lambda b: zlib.crc32(b)) if method == "crc32" else (lambda b: sum(b) & 0xFFFFFFFF)
endian = "big" if order == "big" else "little"
provisional = os.path.basename(name) + "." + method

with open(name, "rb", buffering=0) as src, open(provisional, "wb", buffering=0) as out:
    size = block if block > 0 else 1 << 20
    while True:
        data = src.read(size)
        if not data:
            break
        out.write(data)
        if block > 0:
            out.write(checksum(data).to_bytes(4, endian))
    with open(name, "rb", buffering=0) as again:
        if method == "crc32":
            value = 0
            while chunk := again.read(1 << 20):
                value = zlib.crc32(chunk, value)
        else:
            value = 0
            while chunk := again.read(1 << 20):
                value = (value + sum(chunk)) & 0xFFFFFFFF
    tail = value.to_bytes(4, endian)
    out.write(tail)
tag = tail.hex()
print(f"{name} {os.path.getsize(name)} {method} {tag}")
os.replace(provisional, f"{provisional}[{tag}]")
