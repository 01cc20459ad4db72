#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Rewrites a .tar.gz or .zip that cpack made so that its bytes depend only
on its content: entries sorted by name, one time (SOURCE_DATE_EPOCH), owner
root, no write bits for group and others, no time in the gzip header.
cpack lists entries in the order the file system gives them."""
import gzip
import io
import os
import sys
import tarfile
import time
import zipfile


def repack_tar(path, epoch):
    with tarfile.open(path, "r:gz") as archive:
        members = [(m, archive.extractfile(m).read() if m.isfile() else None)
                   for m in archive.getmembers()]
    members.sort(key=lambda pair: pair[0].name)
    raw = io.BytesIO()
    with tarfile.open(fileobj=raw, mode="w", format=tarfile.GNU_FORMAT) as archive:
        for member, data in members:
            member.mtime = epoch
            member.uid = member.gid = 0
            member.uname = member.gname = "root"
            member.mode &= ~0o022
            archive.addfile(member, io.BytesIO(data) if data is not None else None)
    with open(path, "wb") as out, gzip.GzipFile(fileobj=out, mode="wb", compresslevel=9,
                                                 filename="", mtime=0) as packed:
        packed.write(raw.getvalue())


def repack_zip(path, epoch):
    with zipfile.ZipFile(path) as archive:
        entries = [(info.filename, archive.read(info)) for info in archive.infolist()]
    entries.sort()
    stamp = time.gmtime(max(epoch, 315532800))[:6]  # ZIP times start in 1980
    with zipfile.ZipFile(path, "w") as archive:
        for name, data in entries:
            info = zipfile.ZipInfo(name, stamp)
            info.create_system = 3
            if name.endswith("/"):
                info.external_attr = (0o40755 << 16) | 0x10
                archive.writestr(info, b"")
            else:
                info.external_attr = 0o100644 << 16
                info.compress_type = zipfile.ZIP_DEFLATED
                archive.writestr(info, data, compresslevel=9)


def main():
    epoch = int(os.environ.get("SOURCE_DATE_EPOCH", "0"))
    for path in sys.argv[1:]:
        if path.endswith(".tar.gz"):
            repack_tar(path, epoch)
        elif path.endswith(".zip"):
            repack_zip(path, epoch)


if __name__ == "__main__":
    main()
