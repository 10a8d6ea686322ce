#!/usr/bin/env python3
"""Builds a song library from the shared test corpus, for end-to-end tests and benchmarks.

Usage: make_corpus_library.py CORPUS_DIR OUT_DIR [SONGS] [--mp3-every N]

Makes SONGS songs (default: one per MIDI/karaoke file of the corpus, reused round-robin when
more are asked for). Most become NCN songs whose three files lie in different folders with
different letter case: the MIDI file from corpus/midi or corpus/kar (malformed ones included),
lyrics from corpus/thai sentences encoded to Windows-874 with CR LF lines (title, artist, key,
then the sung lines), and a cursor file of rising 16-bit timings ending in FF FF. Every 7th song
is a lone karaoke file, every 11th a plain MIDI; with --mp3-every N, every Nth song is a 4 MiB
MP3-like file (random bytes) so that streaming of large files is exercised.
Nothing is copied into the repository: the library is written to OUT_DIR.
"""
import os
import random
import struct
import sys


def thai_lines(corpus):
    lines = []
    for name in ("ud_thai_pud_sentences.txt", "ud_thai_tud_sentences.txt", "wisesight_pos.txt"):
        path = os.path.join(corpus, "thai", name)
        if os.path.exists(path):
            with open(path, encoding="utf-8") as f:
                lines += [l.strip() for l in f if 10 <= len(l.strip()) <= 60]
    if not lines:
        sys.exit("no Thai text found under " + os.path.join(corpus, "thai"))
    return lines


def midi_files(corpus):
    out = []
    for sub in ("midi", "midi/malformed", "kar", "kar/malformed"):
        d = os.path.join(corpus, sub)
        if os.path.isdir(d):
            out += [os.path.join(d, n) for n in sorted(os.listdir(d))
                    if os.path.isfile(os.path.join(d, n))]
    if not out:
        sys.exit("no MIDI files found under " + corpus)
    return out


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    mp3_every = 0
    if "--mp3-every" in sys.argv:
        mp3_every = int(sys.argv[sys.argv.index("--mp3-every") + 1])
        args.remove(str(mp3_every))
    corpus, out = args[0], args[1]
    mids = midi_files(corpus)
    count = int(args[2]) if len(args) > 2 else len(mids)
    lines = thai_lines(corpus)
    rng = random.Random(874)
    for i in range(count):
        src = mids[i % len(mids)]
        with open(src, "rb") as f:
            mid = f.read()
        code = f"Song {i:05d}"
        shelf = f"shelf{i % 37}"
        if mp3_every and i % mp3_every == mp3_every - 1:
            write(os.path.join(out, "audio", shelf, code + ".mp3"), rng.randbytes(4 << 20))
        elif i % 7 == 6:
            write(os.path.join(out, "karaoke", shelf, code + ".kar"), mid)
        elif i % 11 == 10:
            write(os.path.join(out, "midi-only", shelf, code + ".mid"), mid)
        else:
            sung = [lines[rng.randrange(len(lines))] for _ in range(rng.randrange(20, 60))]
            text = [f"เพลงที่ {i}", "นักร้อง " + str(i % 97), rng.choice(["C", "G", "Am", "D#"])]
            lyr = "\r\n".join(text + sung).encode("cp874") + b"\r\n"
            t, cur = 100, bytearray()
            for _ in range(sum(len(l) for l in sung)):
                cur += struct.pack("<H", min(t, 0xFEFF))
                t += rng.choice((12, 12, 24, 24, 36, 48))
            cur += b"\xff\xff"
            write(os.path.join(out, "midi", shelf, code + ".MID"), mid)
            write(os.path.join(out, "lyrics", shelf.upper(), code.lower() + ".lyr"), lyr)
            write(os.path.join(out, "cursor", code.upper() + ".Cur"), bytes(cur))
    print(f"{count} songs written to {out}")


if __name__ == "__main__":
    main()
