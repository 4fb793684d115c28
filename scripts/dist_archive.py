#!/usr/bin/env python3
"""Release archives whose bytes depend only on the files they hold.

    dist_archive.py pack OUT.tar.gz|OUT.zip SOURCE=NAME...
    dist_archive.py diff A B

pack: writes a gzip-compressed tar or a zip archive (by the name's ending)
holding one folder named after the archive, with each SOURCE file in it under
NAME, in the order given. Everything else an archiver would take from the
machine is fixed: the owner is 0/0 with no user or group names, the mode is
0755 for files executable by their owner and for the folder, 0644 for the
rest (whatever the umask was), and every time, the gzip header's included, is
SOURCE_DATE_EPOCH. The gzip header names no file.

diff: compares two archives of the same kind and prints the first member
whose name, metadata or content differs, or that only one of them has; exits
with status 1 then, 0 when the members are all alike.
"""

import gzip
import io
import os
import stat
import sys
import tarfile
import time
import zipfile

# A zip file stores local time with two-second steps from 1980 on.
ZIP_EARLIEST = 315532800  # 1980-01-01T00:00:00Z


def source_date_epoch():
    value = os.environ.get("SOURCE_DATE_EPOCH", "")
    if not value.isdigit():
        raise SystemExit("dist_archive.py: SOURCE_DATE_EPOCH must be set to a number of seconds")
    return int(value)


def folder_name(out):
    base = os.path.basename(out)
    for ending in (".tar.gz", ".zip"):
        if base.endswith(ending):
            return base[: -len(ending)]
    raise SystemExit(f"dist_archive.py: {out}: the name must end in .tar.gz or .zip")


def file_mode(path):
    return 0o755 if os.stat(path).st_mode & stat.S_IXUSR else 0o644


def pack_tar(out, folder, files, mtime):
    def info(name, mode, kind, size=0):
        entry = tarfile.TarInfo(name)
        entry.type, entry.mode, entry.size, entry.mtime = kind, mode, size, mtime
        entry.uid = entry.gid = 0
        entry.uname = entry.gname = ""
        return entry

    data = io.BytesIO()
    # Plain ustar: no extended headers, which would carry times of their own.
    with tarfile.open(fileobj=data, mode="w", format=tarfile.USTAR_FORMAT) as tar:
        tar.addfile(info(folder, 0o755, tarfile.DIRTYPE))
        for source, name in files:
            with open(source, "rb") as f:
                content = f.read()
            entry = info(f"{folder}/{name}", file_mode(source), tarfile.REGTYPE, len(content))
            tar.addfile(entry, io.BytesIO(content))
    with open(out, "wb") as f:
        with gzip.GzipFile(filename="", mode="wb", fileobj=f, compresslevel=9, mtime=mtime) as gz:
            gz.write(data.getvalue())


def pack_zip(out, folder, files, mtime):
    stamp = time.gmtime(max(mtime, ZIP_EARLIEST))[:6]

    def info(name, mode):
        entry = zipfile.ZipInfo(name, date_time=stamp)
        entry.create_system = 3  # Unix, so that unzip restores the modes
        entry.external_attr = mode << 16
        return entry

    with zipfile.ZipFile(out, "w") as archive:
        folder_entry = info(f"{folder}/", stat.S_IFDIR | 0o755)
        folder_entry.external_attr |= 0x10  # the MS-DOS folder flag
        archive.writestr(folder_entry, b"")
        for source, name in files:
            with open(source, "rb") as f:
                content = f.read()
            entry = info(f"{folder}/{name}", stat.S_IFREG | file_mode(source))
            archive.writestr(entry, content, compress_type=zipfile.ZIP_DEFLATED, compresslevel=9)


def pack(out, pairs):
    files = []
    for pair in pairs:
        source, sep, name = pair.partition("=")
        if not sep or not name or "/" in name:
            raise SystemExit(f"dist_archive.py: {pair!r}: expected SOURCE=NAME")
        files.append((source, name))
    folder = folder_name(out)
    mtime = source_date_epoch()
    tmp = out + ".tmp"
    (pack_zip if out.endswith(".zip") else pack_tar)(tmp, folder, files, mtime)
    os.replace(tmp, out)


def members(path):
    """(name, metadata, content) of every member, in archive order."""
    if path.endswith(".zip"):
        with zipfile.ZipFile(path) as archive:
            return [(i.filename, (i.date_time, i.external_attr, i.create_system, i.compress_type),
                     archive.read(i)) for i in archive.infolist()]
    with tarfile.open(path, "r:gz") as tar:
        return [(m.name, (m.type, m.mode, m.uid, m.gid, m.uname, m.gname, m.mtime),
                 tar.extractfile(m).read() if m.isfile() else b"") for m in tar.getmembers()]


def diff(a, b):
    left, right = members(a), members(b)
    for index in range(max(len(left), len(right))):
        if index >= len(left) or index >= len(right):
            extra = (left if index < len(left) else right)[index]
            print(f"{extra[0]}: only in {a if index < len(left) else b}")
            return 1
        (name_a, meta_a, data_a), (name_b, meta_b, data_b) = left[index], right[index]
        if name_a != name_b:
            print(f"member {index + 1}: {name_a} in one archive, {name_b} in the other")
            return 1
        if meta_a != meta_b:
            print(f"{name_a}: metadata differs: {meta_a} against {meta_b}")
            return 1
        if data_a != data_b:
            offset = next((i for i, (x, y) in enumerate(zip(data_a, data_b)) if x != y),
                          min(len(data_a), len(data_b)))
            print(f"{name_a}: content differs from byte {offset} "
                  f"(sizes {len(data_a)} and {len(data_b)})")
            return 1
    print("the members are alike: the difference is in the archive's own bytes "
          "(compression or headers)")
    return 0


def main(argv):
    if len(argv) >= 3 and argv[1] == "pack":
        pack(argv[2], argv[3:])
        return 0
    if len(argv) == 4 and argv[1] == "diff":
        return diff(argv[2], argv[3])
    raise SystemExit(__doc__)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
