#!/usr/bin/env python3
"""Checks every part in a folder the way an importer reads it.

Usage: check_parts.py DIR SONGS MODE   (MODE: NKM for bundles, RAW for level 0)

Each part_N_T.zip must pass zipfile's CRC checks, start with its own part_N_T.db entry (Deflate),
hold the songs its tracks table names at the paths the table gives, and nothing else. Bundles must
carry the NKMXZ01 header and an xz stream of a tar whose entries are the song's files. The folder
must hold nothing but parts (no staging folder, no temporary file), and at most the report of
skipped songs with the parts' time stamp, which must read as tab-separated values with its header.
SONGS is the expected total, or -1 for any total (the parts a stopped run kept).
"""
import csv, io, json, lzma, os, re, sqlite3, sys, tarfile, tempfile, zipfile

folder, want_songs, mode = sys.argv[1], int(sys.argv[2]), sys.argv[3]
names = sorted(os.listdir(folder))
parts = [n for n in names if re.fullmatch(r"part_\d+_\d+\.zip", n)]
reports = [n for n in names if re.fullmatch(r"skipped_\d+\.tsv", n)]
assert parts and sorted(parts + reports) == names and len(reports) <= 1, f"unexpected files: {names}"
stamps = {n.split("_")[2] for n in parts}
assert len(stamps) == 1, stamps
for report in reports:
    assert report == f"skipped_{next(iter(stamps))[:-4]}.tsv", (report, stamps)
    with open(os.path.join(folder, report), newline="", encoding="utf-8") as f:
        rows = list(csv.reader(f, delimiter="\t"))
    assert rows[0] == ["status", "song", "files", "reason"], rows[0]
    assert len(rows) > 1 and all(len(r) == 4 and r[0] in ("skipped", "warning", "ignored") for r in rows[1:])
songs = 0
for part in parts:
    stem = part[:-4]
    z = zipfile.ZipFile(os.path.join(folder, part))
    assert z.testzip() is None, part
    infos = z.infolist()
    names_in_zip = [i.filename for i in infos]
    assert len(names_in_zip) == len(set(names_in_zip)), f"{part}: an entry name is there twice"
    assert infos[0].filename == stem + ".db" and infos[0].compress_type == 8, infos[0]
    for i in infos:
        assert i.flag_bits & 8, f"{i.filename}: no data descriptor flag"
        assert i.date_time == (1980, 0, 0, 0, 0, 0), i.date_time
        if i is not infos[0]:
            assert i.compress_type == 0, i.filename
    with tempfile.TemporaryDirectory() as d:
        db = os.path.join(d, "t.db")
        with open(db, "wb") as f:
            f.write(z.read(infos[0]))
        # Python's sqlite3 fails on a text column that is not valid UTF-8.
        rows = sqlite3.connect(db).execute(
            "select code, subType, path, tempo, createdAt, fileName, title from tracks order by id"
        ).fetchall()
    listed = set()
    for code, sub, path, tempo, created, _, _ in rows:
        assert tempo is None and created, (code, tempo, created)
        for ref in json.loads(path):
            pieces = ref.split("|")
            assert pieces[0] == "import/parts/" + part, ref
            entry = "/".join(pieces[1:])
            assert entry not in listed, f"{entry} is named by two rows"
            listed.add(entry)
            data = z.read(entry)
            if mode == "NKM":
                assert sub == "NKM", sub
                assert data[:8] == b"NKMXZ01\n", entry
                tar = tarfile.open(fileobj=io.BytesIO(lzma.decompress(data[8:])))
                assert tar.getnames(), entry
            else:
                assert sub in ("NCN", "KAR", "KMID", "MP3"), sub
    assert listed == {i.filename for i in infos[1:]}, (listed, [i.filename for i in infos])
    songs += len(rows)
assert want_songs < 0 or songs == want_songs, f"{songs} songs in the parts, want {want_songs}"
print(f"{len(parts)} part(s), {songs} songs: ok")
