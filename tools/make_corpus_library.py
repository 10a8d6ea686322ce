#!/usr/bin/env python3
"""Builds a song library from the shared test corpus, for end-to-end tests and benchmarks.

Usage: make_corpus_library.py CORPUS_DIR OUT_DIR [SONGS] [--mp3-every N] [--mp3-extra N]
                              [--mp3-from DIR]

Makes SONGS songs (default: one per MIDI/karaoke file of the corpus, reused round-robin when
more are asked for). Most become NCN songs whose three files lie in different folders with
different letter case: the MIDI file from corpus/midi or corpus/kar (malformed ones included),
lyrics from corpus/thai sentences encoded to Windows-874 with CR LF lines (title, artist, key,
then the sung lines), and a cursor file of rising 16-bit timings ending in FF FF. Every 7th song
is a lone karaoke file, every 11th a plain MIDI; with --mp3-every N, every Nth song is an MP3
instead, and --mp3-extra N adds N MP3 songs after the SONGS others (which stay the same songs as
without it). An MP3 song is a 4 MiB MP3-like file of random bytes, so that streaming of large
files is exercised, or, with --mp3-from DIR, a copy of the next of DIR's .mp3 files in turn (real
MP3 frames, e.g. made with sox and lame by bench/pack_e2e.sh).
Nothing is copied into the repository: the library is written to OUT_DIR.
"""
import argparse
import os
import random
import shutil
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
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("corpus")
    ap.add_argument("out")
    ap.add_argument("songs", nargs="?", type=int)
    ap.add_argument("--mp3-every", type=int, default=0)
    ap.add_argument("--mp3-extra", type=int, default=0)
    ap.add_argument("--mp3-from")
    args = ap.parse_args()
    corpus, out, mp3_every = args.corpus, args.out, args.mp3_every
    mids = midi_files(corpus)
    count = args.songs if args.songs is not None else len(mids)
    lines = thai_lines(corpus)
    rng = random.Random(874)
    clips = []
    if args.mp3_from:
        clips = sorted(os.path.join(args.mp3_from, n) for n in os.listdir(args.mp3_from)
                       if n.lower().endswith(".mp3"))
        if not clips:
            sys.exit("no .mp3 files in " + args.mp3_from)
    mp3s_written = 0

    def write_mp3(i):
        nonlocal mp3s_written
        path = os.path.join(out, "audio", f"shelf{i % 37}", f"Song {i:05d}.mp3")
        if clips:
            os.makedirs(os.path.dirname(path), exist_ok=True)
            shutil.copyfile(clips[mp3s_written % len(clips)], path)
        else:
            write(path, rng.randbytes(4 << 20))
        mp3s_written += 1

    for i in range(count):
        src = mids[i % len(mids)]
        with open(src, "rb") as f:
            mid = f.read()
        code = f"Song {i:05d}"
        shelf = f"shelf{i % 37}"
        if mp3_every and i % mp3_every == mp3_every - 1:
            write_mp3(i)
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
    for i in range(count, count + args.mp3_extra):
        write_mp3(i)
    print(f"{count + args.mp3_extra} songs ({mp3s_written} MP3) written to {out}")


if __name__ == "__main__":
    main()
