#!/usr/bin/env python3
"""Compares two folders of parts written from the same library, apart from their time stamps.

    python3 tools/compare_parts.py [--any-order] [--xz="ARGS"] OLD_DIR NEW_DIR

Two runs of the same library differ only in time: the pack time T in part names, entry names and
catalogue paths, the tar headers' modification times (and so their checksums and the xz streams
that hold them), and the catalogue's createdAt/updatedAt. Everything else must be equal: the
parts, their entries in order with method, flags and (for all but bundles) sizes and bytes, every
catalogue row, every bundle's header, stream form (compressed or stored) and tar with those time
fields cleared. Prints one line per difference and exits 1 if there is any.

With --any-order, the songs of a part may come in another order (songs reach a part in the order
their workers finish them, and a large tree is scanned by several threads): entries are compared
by name, and rows without their id, in sorted order.

With --xz="ARGS" (the xz program's options for the level the parts were packed at, such as
"-T1 -c --check=crc32 --lzma2=preset=0,lc=2,lp=0,pb=0"), every compressed bundle stream in
NEW_DIR must also be byte for byte what `xz ARGS` writes for the tar it holds: the time fields
aside, the two folders then hold the same bytes.
"""
import io
import lzma
import os
import re
import shlex
import sqlite3
import subprocess
import sys
import tarfile
import tempfile
import zipfile

STAMP = re.compile(r"part_(\d+)_\d+")


def norm(text):
    return STAMP.sub(r"part_\1_T", text)


def tar_without_times(raw):
    data = bytearray(raw)
    with tarfile.open(fileobj=io.BytesIO(raw), mode="r:") as tar:
        offsets = [m.offset for m in tar.getmembers()]
    for off in offsets:
        # Every header block of the member (a pax header comes first): mtime and checksum.
        for block in range(off, off + 512 * 3, 512):
            if block + 512 > len(data) or data[block + 257:block + 262] != b"ustar":
                continue
            data[block + 136:block + 148] = b"\0" * 12
            data[block + 148:block + 156] = b"\0" * 8
    return bytes(data)


def stream_form(nkm):
    block_header = (nkm[8 + 12] + 1) * 4
    return "stored" if nkm[8 + 12 + block_header] == 0x01 else "compressed"


ANY_ORDER = "--any-order" in sys.argv
XZ_ARGS = next((shlex.split(a[len("--xz="):]) for a in sys.argv if a.startswith("--xz=")), None)


def xz_differences(path):
    """The bundles of the part at `path` whose stream is not what the xz program writes."""
    problems = []
    zf = zipfile.ZipFile(path)
    for info in zf.infolist():
        if not info.filename.endswith(".nkm"):
            continue
        data = zf.read(info)
        if stream_form(data) != "compressed":
            continue
        tar = lzma.decompress(data[8:])
        made = subprocess.run(["xz", *XZ_ARGS], input=tar, capture_output=True, check=True).stdout
        if made != data[8:]:
            problems.append(f"{os.path.basename(path)}: {info.filename}: the xz stream is not "
                            f"what xz {' '.join(XZ_ARGS)} writes")
    return problems


def rows(zf, info):
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "x.db")
        with open(path, "wb") as f:
            f.write(zf.read(info))
        db = sqlite3.connect(path)
        cols = [c[1] for c in db.execute("pragma table_info(tracks)")]
        drop = ("createdAt", "updatedAt") + (("id",) if ANY_ORDER else ())
        keep = [c for c in cols if c not in drop]
        out = [tuple(norm(str(v)) for v in r)
               for r in db.execute(f"select {', '.join(keep)} from tracks order by id")]
        db.close()
        return keep, sorted(out) if ANY_ORDER else out


def describe(path):
    zf = zipfile.ZipFile(path)
    entries = []
    for info in zf.infolist():
        name = norm(info.filename)
        data = zf.read(info)
        if name.endswith(".db"):
            entries.append((name, info.compress_type, info.flag_bits, "db", rows(zf, info)))
        elif name.endswith(".nkm"):
            tar = tar_without_times(lzma.decompress(data[8:]))
            entries.append((name, info.compress_type, info.flag_bits, data[:8], stream_form(data),
                            tar))
        else:
            entries.append((name, info.compress_type, info.flag_bits, info.file_size, data))
    return sorted(entries, key=lambda e: e[0]) if ANY_ORDER else entries


def parts(folder):
    found = {}
    for name in os.listdir(folder):
        m = re.fullmatch(r"part_(\d+)_\d+\.zip", name)
        if m:
            found[int(m.group(1))] = os.path.join(folder, name)
    return found


def main():
    folders = [a for a in sys.argv[1:] if a != "--any-order" and not a.startswith("--xz=")]
    old, new = parts(folders[0]), parts(folders[1])
    problems = []
    if sorted(old) != sorted(new):
        problems.append(f"parts differ: {sorted(old)} against {sorted(new)}")
    entries = 0
    for n in sorted(set(old) & set(new)):
        a, b = describe(old[n]), describe(new[n])
        if [e[0] for e in a] != [e[0] for e in b]:
            problems.append(f"part {n}: entry names or order differ")
            continue
        for x, y in zip(a, b):
            entries += 1
            if x != y:
                problems.append(f"part {n}: {x[0]} differs")
    if XZ_ARGS is not None:
        for n in sorted(new):
            problems += xz_differences(new[n])
    for p in problems:
        print(p)
    print(f"{len(old)} part(s), {entries} entries compared: "
          f"{'identical apart from time stamps' if not problems else f'{len(problems)} difference(s)'}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
