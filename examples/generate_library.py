#!/usr/bin/env python3
"""Writes the sample song library under examples/library/.

Everything here is made by this script: the MIDI tunes are simple generated melodies, the Thai
lyrics are the project's own writing, the MP3 is a few frames of digital silence. The NCN songs
spread their three files over different folders with different letter case, as real collections
do; a few groups are deliberately invalid.

Usage: generate_library.py [OUTPUT_DIR]   (default: the library/ folder beside this script)
"""
import os
import struct
import sys


def vlq(n):
    out = [n & 0x7F]
    n >>= 7
    while n:
        out.append(0x80 | (n & 0x7F))
        n >>= 7
    return bytes(reversed(out))


def track(events):
    """events: list of (delta, bytes). Adds End of Track."""
    body = b"".join(vlq(d) + e for d, e in events) + vlq(0) + b"\xff\x2f\x00"
    return b"MTrk" + struct.pack(">I", len(body)) + body


def midi_file(tracks, division=96, fmt=1):
    head = b"MThd" + struct.pack(">IHHH", 6, fmt, len(tracks), division)
    return head + b"".join(tracks)


def meta(kind, data):
    return b"\xff" + bytes([kind]) + vlq(len(data)) + data


def melody_track(notes, channel=0, program=0, step=48, lyrics=None, use_running_status=True):
    ev = [(0, bytes([0xC0 | channel, program]))]
    status_on = 0x90 | channel
    need_status = True  # a meta event cancels running status
    for i, n in enumerate(notes):
        if lyrics and i < len(lyrics):
            ev.append((0, meta(0x01, lyrics[i])))
            need_status = True
        prefix = bytes([status_on]) if need_status or not use_running_status else b""
        ev.append((0, prefix + bytes([n, 100])))
        # note-off written as note-on with velocity 0
        prefix = b"" if use_running_status else bytes([status_on])
        ev.append((step, prefix + bytes([n, 0])))
        need_status = False
    return track(ev)


def tempo_track(title, bpm=100):
    us = 60_000_000 // bpm
    return track([(0, meta(0x03, title)), (0, meta(0x51, us.to_bytes(3, "big"))),
                  (0, meta(0x58, b"\x04\x02\x18\x08"))])


def scale_tune(root, pattern, repeats):
    return [root + pattern[i % len(pattern)] + 12 * ((i // len(pattern)) % 2) for i in range(repeats)]


def lyr_bytes(lines):
    return ("\r\n".join(lines) + "\r\n").encode("cp874")


def cursor_bytes(count, start=120, step=24):
    vals = []
    t = start
    for i in range(count):
        vals.append(t)
        t += step + (i % 3) * 4
    data = b"".join(struct.pack("<H", v) for v in vals)
    return data + b"\xff\xff"


def mp3_silence(frames=12):
    # MPEG-1 Layer III, 128 kbit/s, 44.1 kHz, no padding, no CRC: 417-byte frames whose
    # all-zero side information and main data decode to silence.
    header = b"\xff\xfb\x90\x00"
    return (header + bytes(413)) * frames


SONGS = [
    {
        "files": {
            "mid": "midi/Rain Song.mid",
            "lyr": "lyrics/rain song.LYR",
            "cur": "cursor/Rain Song.Cur",
        },
        "lyrics": [
            "ฝนพรำ",
            "วงนกกระจิบ",
            "C",
            "ฟ้าครึ้มลมเย็นพัดผ่านมา",
            "หยดฝนพรำบนหลังคาบ้าน",
            "ฉันนั่งนับเม็ดฝนทีละเม็ด",
            "รอเธอกลับมาใต้ร่มเดียวกัน",
            "ฝนพรำ ฝนพรำ ไม่นานก็หยุด",
            "เหลือแต่รุ้งงามกลางใจฉัน",
        ],
        "tune": scale_tune(60, [0, 2, 4, 5, 7, 5, 4, 2], 64),
    },
    {
        "files": {
            "mid": "ชุดที่ 1/ทะเลยามเย็น.MID",
            "lyr": "ชุดที่ 1/เนื้อเพลง/ทะเลยามเย็น.lyr",
            "cur": "timing/ทะเลยามเย็น.CUR",
        },
        "lyrics": [
            "ทะเลยามเย็น",
            "สายลม ริมหาด",
            "G",
            "คลื่นซัดเข้าฝั่งเบาเบา",
            "ตะวันลับฟ้าสีส้มทอง",
            "เรานั่งมองเรือประมงกลับบ้าน",
            "เสียงนกนางนวลร้องเรียกกัน",
            "ทะเลยามเย็นช่างงดงาม",
        ],
        "tune": scale_tune(55, [0, 4, 7, 9, 7, 4], 72),
    },
    {
        "files": {
            "mid": "A/morning_light.midi",
            "lyr": "B/Morning_Light.lyr",
            "cur": "B/c/MORNING_LIGHT.cur",
        },
        "lyrics": [
            "  แสงแรกของวัน  ",
            "ดาวเหนือ",
            "Am",
            "",
            "ตื่นขึ้นมาพร้อมแสงตะวัน",
            "กาแฟหอมกรุ่นในแก้วใบเก่า",
            "วันนี้จะเป็นวันที่ดี",
            "ยิ้มให้กันก่อนออกเดินทาง",
        ],
        "tune": scale_tune(57, [0, 3, 7, 10, 12, 10, 7, 3], 56),
    },
]


def write(root, rel, data):
    path = os.path.join(root, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "library")
    for song in SONGS:
        title = song["lyrics"][0].strip().encode("cp874")
        syllables = [w.encode("cp874") for line in song["lyrics"][3:] for w in line.split()]
        mid = midi_file([tempo_track(title),
                         melody_track(song["tune"], channel=0, program=0),
                         melody_track([n - 12 for n in song["tune"][::2]], channel=1, program=33,
                                      step=96)])
        write(root, song["files"]["mid"], mid)
        write(root, song["files"]["lyr"], lyr_bytes(song["lyrics"]))
        write(root, song["files"]["cur"], cursor_bytes(len("".join(song["lyrics"][3:]))))

    # A karaoke MIDI file with lyric text events.
    kar_words = [b"@KMIDI KARAOKE FILE", b"@TStarlight", b"@TMarlin Samples"]
    words = [b"\\Star", b"light ", b"shi", b"ning ", b"/bright ", b"to", b"night"] * 4
    kar_tracks = [
        tempo_track(b"Starlight", bpm=90),
        track([(0, meta(0x01, w)) for w in kar_words]),
        melody_track(scale_tune(64, [0, 2, 4, 7, 9, 7, 4, 2], len(words)), lyrics=words),
    ]
    write(root, "karaoke/Starlight.kar", midi_file(kar_tracks, division=120))

    # A plain MIDI file, format 0, written without running status.
    lullaby = melody_track(scale_tune(67, [0, -3, -5, -3, 0, 2, 0], 42), program=10,
                           use_running_status=False)
    write(root, "midi/Lullaby.mid", midi_file([lullaby], division=96, fmt=0))

    write(root, "audio/Ocean Waves.mp3", mp3_silence())

    # Groups that fail validation.
    write(root, "broken/Half Song.lyr", lyr_bytes(["ครึ่งเพลง", "ไม่มีไฟล์เคอร์เซอร์"]))
    write(root, "broken/Orphan.lyr", lyr_bytes(["เนื้อเพลงกำพร้า", "ไม่มีทำนอง"]))
    write(root, "broken/orphan.cur", cursor_bytes(20))
    write(root, "artwork/cover.jpg", b"\xff\xd8\xff\xe0 not really a picture \xff\xd9")


if __name__ == "__main__":
    main()
