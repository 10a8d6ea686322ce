#!/usr/bin/env python3
"""Measuring and reporting half of bench/pack_e2e.sh.

Subcommands (all results are JSON files that `report` reads back):

  measure OUT.json LOG -- CMD...   runs CMD with its standard output in LOG and records:
      wall      seconds from spawn to exit;
      self_cpu  user+system seconds of CMD's own process (all its threads);
      child_cpu user+system seconds of every descendant CMD waited for (for our program, which
                compresses in its own process, this must be 0);
      maxrss_wait4  ru_maxrss from wait4(): the larger of CMD's own peak RSS and the figure of
                its biggest reaped child (what GNU time -v prints as "Maximum resident set
                size"). A child started with vfork/posix_spawn is charged the parent's peak at
                the moment it execs; without children it is CMD's own peak exactly;
      hwm_polled    the largest VmHWM of CMD's own process seen by polling /proc every 10 ms,
                a lower bound independent of any children;
      foreign_cpu   CPU seconds that other processes on the machine used meanwhile (/proc/stat
                busy time minus CMD's tree and this script), the noise indicator.
    The own/children split is exact: the process is left a zombie (waitid WNOWAIT) and its final
    utime/stime and cutime/cstime are read from /proc/PID/stat before it is reaped.
  limit OUT.json TARDIR -- XZ...   runs XZ once per TARDIR/*.tar, serially, stdin the tar and
      stdout TARDIR/NAME.again, and records the children's CPU (RUSAGE_CHILDREN delta), the wall
      time, the peak RSS of one xz over the largest tar, and whether XZ reproduces TARDIR/*.xz
      byte for byte where present, and how many of those that differ are stored streams (listed
      in TARDIR/stored.list). xz gets the C locale and no XZ_OPT.
  inprocess OUT.json -- CMD...   runs CMD (bench/xz_inprocess_bench), which prints one JSON
      object, and records it with the wall time and the CPU others used meanwhile.
  tars-from-parts PARTDIR TARDIR   writes the tar and the xz stream inside every .nkm bundle of
      every ZIP part (checking the 8-byte header and the stream on the way) as TARDIR/N.tar and
      TARDIR/N.xz, lists the bundles whose stream is stored in TARDIR/stored.list, and prints
      the bundle count.
  bundle-kinds PARTDIR   prints, as JSON, how many bundles hold an MP3 or not and how many of
      each are stored streams (LZMA2 uncompressed chunks only) or compressed ones.
  report RESULTS_DIR             prints the comparison and the goals.
"""
import ctypes
import glob
import json
import lzma
import os
import resource
import shutil
import statistics
import subprocess
import sys
import threading
import time
import zipfile

TCK = os.sysconf("SC_CLK_TCK")
NKM_MAGIC = b"NKMXZ01\n"
PR_SET_CHILD_SUBREAPER = 36
# What one song of the validated song list (SongMetadata: code, title, artist, key, lyric title,
# three file paths) occupies on the heap: glibc's in-use bytes (malloc_stats) when packing starts,
# 4,000 against 16,000 songs of libraries from make_corpus_library.py under a folder named like
# this benchmark's. The allowance for memory growth per song.
SONG_LIST_BYTES = 970
# What the part being written keeps per song until it is closed: the 24-byte reference to the
# song and its staged bundle, and the song's ZIP central directory header (46 bytes and its
# entry name, ~20). In this benchmark every song lands in the one part.
PART_RECORD_BYTES = 90
# Below about this many songs per part, SQLite's page cache is still filling up to its 2 MiB
# limit while the part's catalogue is written: growth between smaller counts includes it.
MEMORY_JUDGED_FROM = 4000
# The memory a packing worker may use at -level 22 (CompressionProfileForLevel in
# src/packer/compression.cc), by which the workers are capped.
LEVEL22_BYTES_PER_WORKER = 2 << 30


def busy_ticks():
    with open("/proc/stat") as f:
        v = [int(x) for x in f.readline().split()[1:]]
    # user nice system idle iowait irq softirq steal (guest time is already inside user)
    return v[0] + v[1] + v[2] + v[5] + v[6] + (v[7] if len(v) > 7 else 0)


def own_cpu():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


def status_fields(pid, names):
    """The named numeric fields of /proc/PID/status (absent ones missing, e.g. for a zombie)."""
    out = {}
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                name, _, value = line.partition(":")
                if name in names:
                    out[name] = int(value.split()[0])
    except OSError:
        pass
    return out


def spawn_adopted(argv, stdin=None, stdout=None):
    """Starts argv as a grandchild through /bin/sh and adopts it, returning its pid.

    A process's ru_maxrss starts at the resident size of the address space it was exec'd from
    (the kernel keeps the larger of the old and the new one), so a command spawned straight from
    this interpreter would never report less than the interpreter's ~15 MiB. Forked from a small
    shell instead, its floor is the shell's ~1.5 MiB; as a child subreaper we become its parent
    when the shell exits, and can wait for it ourselves.
    """
    if ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        sys.exit("prctl(PR_SET_CHILD_SUBREAPER) failed")
    script = '"$@" <"$IN" >"$OUT" & echo $!'
    env = dict(os.environ, IN=stdin or "/dev/null", OUT=stdout or "/dev/null")
    r, w = os.pipe()
    sh = os.posix_spawn("/bin/sh", ["sh", "-c", script, "sh", *argv], env,
                        file_actions=[(os.POSIX_SPAWN_DUP2, w, 1)])
    os.close(w)
    with os.fdopen(r) as f:
        pid = int(f.read())
    os.waitpid(sh, 0)
    return pid


def reap_with_split(pid):
    """Waits for the adopted pid; returns (exit code, own CPU, children's CPU, wait4 rusage)."""
    os.waitid(os.P_PID, pid, os.WEXITED | os.WNOWAIT)
    # Still a zombie: its final times are readable, its own apart from its reaped children's.
    with open(f"/proc/{pid}/stat") as f:
        stat = f.read()
    fields = stat[stat.rindex(")") + 2:].split()
    self_cpu = (int(fields[11]) + int(fields[12])) / TCK
    child_cpu = (int(fields[13]) + int(fields[14])) / TCK
    _, status, ru = os.wait4(pid, 0)
    return os.waitstatus_to_exitcode(status), self_cpu, child_cpu, ru


def cmd_measure(out_json, log, argv):
    busy0, mine0, load0 = busy_ticks(), own_cpu(), os.getloadavg()
    t0 = time.monotonic()
    pid = spawn_adopted(argv, stdout=log)
    peak = {"hwm": 0, "threads": 0, "first_child": None, "last_child": None}
    done = threading.Event()

    def has_children():
        try:
            for tid in os.listdir(f"/proc/{pid}/task"):
                with open(f"/proc/{pid}/task/{tid}/children") as f:
                    if f.read().strip():
                        return True
        except OSError:
            pass
        return False

    def poll():
        while not done.is_set():
            now = status_fields(pid, ("VmHWM", "VmRSS", "Threads"))
            peak["hwm"] = max(peak["hwm"], now.get("VmHWM", 0))
            peak["threads"] = max(peak["threads"], now.get("Threads", 0))
            if has_children():
                t = time.monotonic() - t0
                peak["last_child"] = t
                peak["hwm_last_child"] = now.get("VmHWM", 0)
                if peak["first_child"] is None:
                    peak["first_child"] = t
                    peak["rss_first_child"] = now.get("VmRSS", 0)
            done.wait(0.01)

    poller = threading.Thread(target=poll)
    poller.start()
    os.waitid(os.P_PID, pid, os.WEXITED | os.WNOWAIT)
    wall = time.monotonic() - t0
    done.set()
    poller.join()
    code, self_cpu, child_cpu, ru = reap_with_split(pid)
    busy = (busy_ticks() - busy0) / TCK
    tree = ru.ru_utime + ru.ru_stime
    res = {
        "argv": argv,
        "exit": code,
        "wall": wall,
        "self_cpu": self_cpu,
        "child_cpu": child_cpu,
        "tree_cpu_wait4": tree,
        "hwm_polled_kib": peak["hwm"],
        "maxrss_wait4_kib": ru.ru_maxrss,
        "peak_threads": peak["threads"],
        # Seconds before the first child was seen and after the last one was gone (10 ms grain):
        # for our program, scanning and validating before, writing the last part after.
        "before_children": peak["first_child"],
        "after_children": None if peak["last_child"] is None else wall - peak["last_child"],
        # The resident size when packing started (the scan and the song list are built), and
        # the high-water mark when the last xz child was seen (before the last part is written).
        "rss_first_child_kib": peak.get("rss_first_child"),
        "hwm_last_child_kib": peak.get("hwm_last_child"),
        "foreign_cpu": max(0.0, busy - tree - (own_cpu() - mine0)),
        "load_before": load0,
        "load_after": os.getloadavg(),
    }
    with open(out_json, "w") as f:
        json.dump(res, f, indent=1)
    if code != 0:
        sys.exit(f"{argv[0]} exited with {code}; see {log}")


# xz with the environment a packer's child would get: no XZ_OPT or XZ_DEFAULTS, the C locale.
XZ_ENV = {k: v for k, v in os.environ.items() if k not in ("XZ_OPT", "XZ_DEFAULTS")}
XZ_ENV["LC_ALL"] = "C"


def run_xz(xz, xz_argv, tar, sink):
    # posix_spawn (vfork) keeps what is charged to the child to xz itself.
    src = os.open(tar, os.O_RDONLY)
    dst = os.open(sink, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    pid = os.posix_spawn(xz, xz_argv, XZ_ENV, file_actions=[
        (os.POSIX_SPAWN_DUP2, src, 0), (os.POSIX_SPAWN_DUP2, dst, 1)])
    os.close(src)
    os.close(dst)
    if os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) != 0:
        sys.exit(f"xz failed on {tar}")


def list_tars(tardir):
    tars = sorted(glob.glob(os.path.join(tardir, "*.tar")))
    if not tars:
        sys.exit(f"no tars in {tardir}")
    return tars


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def cmd_limit(out_json, tardir, xz_argv):
    tars = list_tars(tardir)
    xz = shutil.which(xz_argv[0])
    r0, mine0, busy0 = resource.getrusage(resource.RUSAGE_CHILDREN), own_cpu(), busy_ticks()
    t0 = time.monotonic()
    for t in tars:
        run_xz(xz, xz_argv, t, t[:-4] + ".again")
    wall = time.monotonic() - t0
    r1 = resource.getrusage(resource.RUSAGE_CHILDREN)
    busy = (busy_ticks() - busy0) / TCK
    cpu = (r1.ru_utime - r0.ru_utime) + (r1.ru_stime - r0.ru_stime)
    foreign = max(0.0, busy - cpu - (own_cpu() - mine0))

    # The peak RSS of one xz over the largest tar, spawned from a small shell (see spawn_adopted).
    largest = max(tars, key=os.path.getsize)
    _, _, _, ru = reap_with_split(spawn_adopted(xz_argv, stdin=largest))

    # When the tars came out of our bundles, xz must give back the very same streams, except
    # where the bundle holds a stored stream (a song that hardly compresses, copied in LZMA2
    # uncompressed chunks): xz writes uncompressed chunks only where it cannot shrink the data.
    stored_list = os.path.join(tardir, "stored.list")
    stored = set(read_bytes(stored_list).decode().split()) if os.path.exists(stored_list) else set()
    same = compared = differ_stored = 0
    for t in tars:
        original = t[:-4] + ".xz"
        if not os.path.exists(original):
            continue
        compared += 1
        if read_bytes(original) == read_bytes(t[:-4] + ".again"):
            same += 1
        elif os.path.basename(t)[:-4] in stored:
            differ_stored += 1
    res = {
        "songs": len(tars),
        "wall": wall,
        "child_cpu": cpu,
        "foreign_cpu": foreign,
        "tar_bytes": sum(os.path.getsize(t) for t in tars),
        "xz_bytes": sum(os.path.getsize(t[:-4] + ".again") for t in tars),
        "xz_maxrss_kib": ru.ru_maxrss,
        "streams_compared": compared,
        "streams_identical": same,
        "stored_bundles": len(stored),
        "differing_stored": differ_stored,
        "load_after": os.getloadavg(),
    }
    with open(out_json, "w") as f:
        json.dump(res, f, indent=1)


def cmd_inprocess(out_json, argv):
    r0, mine0, busy0 = resource.getrusage(resource.RUSAGE_CHILDREN), own_cpu(), busy_ticks()
    t0 = time.monotonic()
    run = subprocess.run(argv, stdout=subprocess.PIPE, check=False)
    wall = time.monotonic() - t0
    r1 = resource.getrusage(resource.RUSAGE_CHILDREN)
    busy = (busy_ticks() - busy0) / TCK
    process_cpu = (r1.ru_utime - r0.ru_utime) + (r1.ru_stime - r0.ru_stime)
    if run.returncode != 0:
        sys.exit(f"{argv[0]} exited with {run.returncode}")
    res = json.loads(run.stdout)
    res.update({
        "wall": wall,
        # The whole process: reading the tars and comparing the streams included.
        "process_cpu": process_cpu,
        "foreign_cpu": max(0.0, busy - process_cpu - (own_cpu() - mine0)),
        "load_after": os.getloadavg(),
    })
    with open(out_json, "w") as f:
        json.dump(res, f, indent=1)


def lzma2_kind(stream):
    """'stored' when the xz stream's LZMA2 data is uncompressed chunks only, else 'compressed'.

    Layout: a 12-byte stream header, a block header of (first byte + 1) * 4 bytes, then LZMA2
    chunks up to a 0x00 control byte: 0x01/0x02 uncompressed (2 bytes size - 1, then the data),
    0x80-0xFF LZMA (3 more bytes of unpacked size, 2 of packed size - 1, a properties byte from
    0xC0 on, then the data).
    """
    if len(stream) < 13 or stream[12] == 0:
        return "compressed"  # no block: an empty stream
    pos = 12 + (stream[12] + 1) * 4
    chunks = 0
    while pos < len(stream):
        control = stream[pos]
        if control == 0:
            break
        chunks += 1
        if control in (1, 2):
            pos += 3 + (stream[pos + 1] << 8 | stream[pos + 2]) + 1
        elif control >= 0x80:
            return "compressed"
        else:
            sys.exit(f"invalid LZMA2 control byte {control:#x}")
    return "stored" if chunks else "compressed"


def first_member_name(stream):
    """The name of the first file in the bundle's tar (its ustar header's first 100 bytes)."""
    head = lzma.LZMADecompressor(format=lzma.FORMAT_XZ).decompress(stream, max_length=512)
    return head[:100].split(b"\0", 1)[0].decode("utf-8", "replace")


def bundles(partdir):
    """Yields (part, entry name, xz stream) for every .nkm bundle of every part in PARTDIR."""
    for part in sorted(glob.glob(os.path.join(partdir, "*.zip"))):
        with zipfile.ZipFile(part) as z:
            for name in z.namelist():
                if not name.endswith(".nkm"):
                    continue
                data = z.read(name)
                if data[:8] != NKM_MAGIC:
                    sys.exit(f"{part}: {name} does not start with the bundle header")
                yield part, name, data[8:]


def cmd_tars_from_parts(partdir, tardir):
    os.makedirs(tardir, exist_ok=True)
    n = 0
    stored = []
    for _, _, stream in bundles(partdir):
        stem = f"{n:06d}"
        with open(os.path.join(tardir, stem + ".tar"), "wb") as f:
            f.write(lzma.decompress(stream, format=lzma.FORMAT_XZ))
        with open(os.path.join(tardir, stem + ".xz"), "wb") as f:
            f.write(stream)
        if lzma2_kind(stream) == "stored":
            stored.append(stem)
        n += 1
    with open(os.path.join(tardir, "stored.list"), "w") as f:
        f.write("".join(s + "\n" for s in stored))
    print(n)


def cmd_bundle_kinds(partdir):
    counts = {"mp3_stored": 0, "mp3_compressed": 0, "other_stored": 0, "other_compressed": 0,
              "mp3_bundle_bytes": 0}
    for _, _, stream in bundles(partdir):
        mp3 = first_member_name(stream).lower().endswith(".mp3")
        counts[f"{'mp3' if mp3 else 'other'}_{lzma2_kind(stream)}"] += 1
        if mp3:
            counts["mp3_bundle_bytes"] += len(stream) + len(NKM_MAGIC)
    print(json.dumps(counts))


def load(d, name):
    path = os.path.join(d, name + ".json")
    if not os.path.exists(path):
        return None
    with open(path) as f:
        return json.load(f)


def load_runs(d, prefix):
    """RESULTS_DIR/PREFIX_run1.json, _run2.json, ... in run order."""
    runs = []
    while (m := load(d, f"{prefix}_run{len(runs) + 1}")) is not None:
        runs.append(m)
    return runs


def mib(kib):
    return kib / 1024.0


def had_children(m):
    return m["child_cpu"] > 0 or m.get("before_children") is not None


def peak_kib(m, xz_max_kib):
    """Our own peak RSS and how exact it is.

    Without children, wait4's figure is ours. With them it is max(our peak, the largest child's):
    when it is above every xz child measured alone it is still ours, otherwise ours lies between
    the polled VmHWM and it.
    """
    # The two counters are read at different moments and may differ by a few pages.
    if not had_children(m) or m["maxrss_wait4_kib"] > xz_max_kib * 1.1:
        return max(m["maxrss_wait4_kib"], m["hwm_polled_kib"]), "exact"
    return m["hwm_polled_kib"], f"polled (wait4 bound {mib(m['maxrss_wait4_kib']):.1f} MiB)"


def cmd_report(d):
    info = load(d, "info")
    runs_a, runs_b = load_runs(d, "ours"), load_runs(d, "user")
    runs_c, runs_d = load_runs(d, "limit"), load_runs(d, "inprocess")
    runs_d_before = load_runs(d, "inprocess_before")
    runs_ma, runs_mb = load_runs(d, "ours_mixed"), load_runs(d, "user_mixed")
    a = min(runs_a, key=lambda m: m["wall"])
    b = min(runs_b, key=lambda m: m["wall"])
    a4 = load(d, "ours_quarter")
    craw = load(d, "limit_raw")
    mp3, mp3base = load(d, "ours_mp3"), load(d, "ours_mp3_baseline")
    l22 = load(d, "ours_l22")
    kinds = load(d, "mixed_kinds")
    cores = info["cores"]
    songs = info["songs"]
    xz_max = max(x["xz_maxrss_kib"] for x in runs_c + [craw])
    small = songs < 2000

    def total_cpu(m):
        return m["self_cpu"] + m["child_cpu"]

    def line(label, m):
        print(f"  {label:<36} wall {m['wall']:7.2f} s   own CPU {m['self_cpu']:7.2f} s   "
              f"children CPU {m['child_cpu']:6.2f} s   others on the machine "
              f"{m['foreign_cpu']:5.2f} CPU-s")

    print(f"\n== End-to-end packing, {songs} songs, {cores} cores, xz {' '.join(info['xz_args'])}")
    print(f"   load average before: {info['load_before']}, after: {info['load_after']}")
    print(f"   library: {info['lib_bytes'] / 1e6:.1f} MB in {info['lib_files']} files; mixed: "
          f"the same + {info['mixed_mp3']} MP3 songs, {info['mixed_lib_bytes'] / 1e6:.1f} MB")
    print(f"   songs packed: ours {info['songs_packed']}, user's script {info['songs_user']}; "
          f"packing workers: {info['workers']}")

    print("\n  Runs side by side (seconds): (a) wall, (a) CPU own+children, (b) wall, (c) xz CPU,"
          " (d) liblzma CPU; mixed library: (a) wall, (b) wall")
    if runs_d_before:
        print("    (d) is the mean of its runs right before and right after (a), shown as "
              "before/after")
    rows = []
    for i, (ra, rb, rc, rd) in enumerate(zip(runs_a, runs_b, runs_c, runs_d)):
        rma = runs_ma[i] if i < len(runs_ma) else None
        rmb = runs_mb[i] if i < len(runs_mb) else None
        before = runs_d_before[i] if i < len(runs_d_before) else None
        d_cpu = (before["cpu"] + rd["cpu"]) / 2 if before else rd["cpu"]
        row = {
            "vs_b": ra["wall"] / rb["wall"],
            "vs_c": ra["wall"] / (rc["child_cpu"] / cores),
            "vs_d": ra["wall"] / (d_cpu / cores),
            "outside": (total_cpu(ra) - d_cpu) / d_cpu,
            "mixed_vs_b": rma["wall"] / rmb["wall"] if rma and rmb else None,
            # What the compression alone would reach, spread perfectly over the cores: no packer
            # gets below it, so a goal under it cannot be met on this machine.
            "floor_b": d_cpu / cores / rb["wall"],
            "floor_c": d_cpu / rc["child_cpu"],
        }
        rows.append(row)
        mixed = f"{rma['wall']:6.2f}, {rmb['wall']:6.2f}" if rma and rmb else "-"
        d_runs = f"{before['cpu']:.2f}/{rd['cpu']:.2f}" if before else f"{rd['cpu']:.2f}"
        print(f"    run {i + 1}: {ra['wall']:6.2f}, {total_cpu(ra):6.2f}, {rb['wall']:6.2f}, "
              f"{rc['child_cpu']:6.2f} ({1000 * rc['child_cpu'] / rc['songs']:.2f} ms/song), "
              f"{d_cpu:6.2f} ({d_runs}, {1000 * d_cpu / rd['songs']:.2f} ms/song); {mixed}; "
              f"outside {row['outside']:.2f}")

    def median(key):
        values = [r[key] for r in rows if r[key] is not None]
        return statistics.median(values) if values else None

    vs_b, vs_c, vs_d = median("vs_b"), median("vs_c"), median("vs_d")
    outside, mixed_vs_b = median("outside"), median("mixed_vs_b")
    print("\n  Ratios (medians of the runs above)")
    print(f"    our wall / (b) wall                      {vs_b:.3f}   (goal <= 0.2; (d) / cores "
          f"alone: {median('floor_b'):.3f})")
    print(f"    our wall / (c) xz CPU / cores            {vs_c:.3f}   (goal <= 0.6; (d) / cores "
          f"alone: {median('floor_c'):.3f})")
    print(f"    our wall / (d) liblzma CPU / cores       {vs_d:.3f}   (goal <= 1.6)")
    print(f"    (our CPU - (d) CPU) / (d) CPU            {outside:.3f}   (goal <= 0.5: our CPU "
          "outside compression)")
    if mixed_vs_b is not None:
        print(f"    mixed library: our wall / (b) wall       {mixed_vs_b:.3f}   (goal <= 0.05)")

    print(f"\n  The fastest runs{' (of ' + str(len(runs_a)) + ')' if len(runs_a) > 1 else ''}")
    line("(a) marlin-bundler -level 1", a)
    line(f"(b) user script (xargs -n {info.get('user_batch', 16)} -P)", b)
    c = min(runs_c, key=lambda m: m["child_cpu"])
    dd = min(runs_d + runs_d_before, key=lambda m: m["cpu"])
    for label, m in (("(c) xz over our tars", c), ("(c') xz over GNU tars", craw)):
        print(f"  {label:<36} xz CPU {m['child_cpu']:7.2f} s serially ({m['wall']:.2f} s wall, "
              f"{1000 * m['child_cpu'] / m['songs']:.2f} ms/song, "
              f"{m['tar_bytes'] / m['songs'] / 1000:.1f} KB tar/song; others on the machine "
              f"{m['foreign_cpu']:.2f} CPU-s) -> {m['child_cpu'] / cores:.2f} s on {cores} cores")
    print(f"  {'(d) liblzma over our tars':<36} CPU {dd['cpu']:7.2f} s serially "
          f"({1000 * dd['cpu'] / dd['songs']:.2f} ms/song, {dd['xz_bytes'] / dd['tar_bytes']:.3f}"
          f" of {dd['tar_bytes'] / 1e6:.1f} MB; liblzma {dd['liblzma']}, "
          f"{'one encoder per song' if dd['mode'] == 'fresh' else 'encoder kept'}; "
          f"others on the machine {dd['foreign_cpu']:.2f} CPU-s) -> {dd['cpu'] / cores:.2f} s "
          f"on {cores} cores")

    print("\n  Are (c) and (d) the streams our bundles hold?")
    for i, rd in enumerate(runs_d):
        checks = "; ".join(
            f"{'= xz (c)' if cmp['extension'] == '.again' else '= our bundles'} "
            f"{cmp['identical']}/{cmp['compared']}"
            + (f" (first that differ: {', '.join(cmp['differing'])})" if cmp["differing"] else "")
            for cmp in rd["comparisons"])
        print(f"    run {i + 1}: (d) {checks}")
    print(f"    (c) xz = our bundles: {c['streams_identical']}/{c['streams_compared']}; of our "
          f"bundles {c['stored_bundles']} hold stored streams, {c['differing_stored']} of them "
          "among those that differ")
    d_equals_xz = all(cmp["identical"] == cmp["compared"] > 0 for rd in runs_d + runs_d_before
                      for cmp in rd["comparisons"] if cmp["extension"] == ".again")

    print("\n  Our process")
    print(f"    CPU per song: {1000 * a['self_cpu'] / songs:.2f} ms own, "
          f"{1000 * a['child_cpu'] / songs:.2f} ms children's (liblzma alone: "
          f"{1000 * dd['cpu'] / dd['songs']:.2f} ms; xz command alone: "
          f"{1000 * c['child_cpu'] / c['songs']:.2f} ms)")
    measured = runs_a + runs_ma + [m for m in (a4, mp3, mp3base, l22) if m]
    children = max(m["child_cpu"] for m in measured)
    print(f"    children's CPU, largest over all {len(measured)} runs of ours: {children:.2f} s")
    if a["before_children"] is not None:
        busy = a["wall"] - a["before_children"] - a["after_children"]
        print(f"    wall: {a['before_children']:.2f} s before the first child, {busy:.2f} s with "
              f"children running, {a['after_children']:.2f} s after the last")
    print(f"    output / (b) output: {info['ours_bytes'] / info['user_bytes']:.3f} "
          f"({info['ours_bytes'] / 1e6:.2f} MB in {info['ours_parts']} part(s) vs "
          f"{info['user_bytes'] / 1e6:.2f} MB)")

    mixed_out = info["mixed_ours_bytes"] / info["mixed_user_bytes"]
    if runs_ma:
        ma = min(runs_ma, key=lambda m: m["wall"])
        mb = min(runs_mb, key=lambda m: m["wall"])
        print(f"\n  Mixed library ({songs} songs + {info['mixed_mp3']} MP3s of 3-6 MB)")
        line("(a) marlin-bundler -level 1", ma)
        line("(b) user script", mb)
        print(f"    output: ours {info['mixed_ours_bytes'] / 1e6:.2f} MB in "
              f"{info['mixed_ours_parts']} part(s), (b) {info['mixed_user_bytes'] / 1e6:.2f} MB: "
              f"{mixed_out:.4f} (goal <= 1.01)")
        if kinds:
            print(f"    our bundles: MP3 songs {kinds['mp3_stored']} stored, "
                  f"{kinds['mp3_compressed']} compressed "
                  f"({kinds['mp3_bundle_bytes'] / 1e6:.1f} MB); other songs "
                  f"{kinds['other_stored']} stored, {kinds['other_compressed']} compressed")

    print("\n  Peak memory of our process")
    pa, how_a = peak_kib(a, xz_max)
    pq, how_q = peak_kib(a4, xz_max)
    quarter = info["songs_quarter"]
    print(f"    {songs:>6} songs: {mib(pa):7.1f} MiB  [{how_a}]  "
          f"(polled VmHWM {mib(a['hwm_polled_kib']):.1f}, threads at most {a['peak_threads']})")
    print(f"    {quarter:>6} songs: {mib(pq):7.1f} MiB  [{how_q}]  "
          f"(polled VmHWM {mib(a4['hwm_polled_kib']):.1f})")
    per_song = (pa - pq) * 1024.0 / (songs - quarter) if songs > quarter else 0.0
    print(f"    growth: {per_song:.0f} bytes per song")
    if a.get("rss_first_child_kib") and a4.get("rss_first_child_kib"):
        def grows(key):
            return (a[key] - a4[key]) * 1024.0 / (songs - quarter)
        start, during = grows("rss_first_child_kib"), grows("hwm_last_child_kib")
        print(f"      of which: {start:.0f} B/song already resident when the first child starts "
              f"(scan groups, song list), {during - start:.0f} B/song added while the songs are "
              f"compressed, {per_song - during:.0f} B/song after the last child")
    series = {quarter: pq, songs: pa}
    repeated = {}
    for path in glob.glob(f"{d}/ours_mem_*_run*.json"):
        name = os.path.basename(path)[:-5]
        n = int(name[len("ours_mem_"):].split("_run")[0])
        repeated.setdefault(n, []).append(peak_kib(load(d, name), xz_max)[0])
    for n, peaks in sorted(repeated.items()):
        print(f"    {n:>6} songs, {len(peaks)} runs: "
              f"{', '.join(f'{mib(p):.1f}' for p in sorted(peaks))} MiB")
        series[n] = statistics.median(peaks)
    judged = None
    if len(series) > 2:
        peaks = ", ".join(f"{x}: {mib(series[x]):.1f}" for x in sorted(series))
        print(f"    series (songs: MiB): {peaks}")
    # Least squares over the counts from MEMORY_JUDGED_FROM songs up: one noisy peak weighs
    # less than in a difference of two.
    xs = sorted(x for x in series if x >= MEMORY_JUDGED_FROM)
    if len(xs) >= 2:
        mx = sum(xs) / len(xs)
        my = sum(series[x] for x in xs) / len(xs)
        slope = sum((x - mx) * (series[x] - my) for x in xs) / sum((x - mx) ** 2 for x in xs)
        judged = slope * 1024.0
        print(f"    growth fitted over {', '.join(map(str, xs))} songs: {judged:.0f} bytes per "
              f"song (line through {mib(my - slope * mx):.1f} MiB at 0 songs)")
    pm, how_m = peak_kib(mp3, xz_max)
    pb, how_b = peak_kib(mp3base, xz_max)
    n_mp3 = info["mp3_songs"]
    mp3_min = min(info["mp3_bytes"]) / 1024.0
    print(f"    {n_mp3} MP3 songs of {min(info['mp3_bytes']) / 1e6:.1f}-"
          f"{max(info['mp3_bytes']) / 1e6:.1f} MB: {mib(pm):.1f} MiB [{how_m}]; the same number "
          f"of NCN/MIDI songs: {mib(pb):.1f} MiB [{how_b}]; difference {mib(pm - pb):+.1f} MiB "
          f"(holding one MP3 per worker would add >= {info['workers'] * mib(mp3_min):.1f} MiB)")
    l22_ok = None
    if l22:
        workers = info["l22_workers"]
        allowance = workers * LEVEL22_BYTES_PER_WORKER
        if had_children(l22):
            # Our process and the children are apart: bound their sum by ours plus one largest
            # child per worker.
            peak = (l22["hwm_polled_kib"] + workers * l22["maxrss_wait4_kib"]) * 1024
            how = (f"ours {mib(l22['hwm_polled_kib']):.1f} MiB (polled) + {workers} x the larger "
                   f"of ours and the largest xz child, {mib(l22['maxrss_wait4_kib']):.1f} MiB")
        else:
            peak = max(l22["maxrss_wait4_kib"], l22["hwm_polled_kib"]) * 1024
            how = "exact: one process"
        l22_ok = peak <= allowance
        print(f"    -level 22 over {info['l22_songs']} songs, {workers} worker(s): peak "
              f"{peak / 2**20:.1f} MiB [{how}] against {workers} x "
              f"{LEVEL22_BYTES_PER_WORKER / 2**30:.0f} GiB = {allowance / 2**20:.0f} MiB; wall "
              f"{l22['wall']:.2f} s, own CPU {l22['self_cpu']:.2f} s, children CPU "
              f"{l22['child_cpu']:.2f} s")

    print("\n  Goals" + (f" (indicative only: judged on 2,000 songs or more, this run has {songs})"
                        if small else ""))
    goals = [
        ("wall <= 0.6 x the xz command's CPU / cores (c)", vs_c <= 0.6),
        ("wall <= 0.2 x user script (b)", vs_b <= 0.2),
        ("wall <= 1.6 x liblzma's CPU / cores (d)", vs_d <= 1.6),
        ("CPU outside compression <= 0.5 x liblzma's CPU (d)", outside <= 0.5),
        ("no children: children's CPU 0 in every run of ours", children == 0),
        ("mixed library: wall <= 0.05 x user script (b)",
         None if mixed_vs_b is None else mixed_vs_b <= 0.05),
        ("mixed library: output <= 1.01 x the user script's", mixed_out <= 1.01),
        (f"peak memory grows no more than the song metadata (<= {SONG_LIST_BYTES} B/song of "
         f"song list + {PART_RECORD_BYTES} B/song of the open part's records)",
         None if judged is None else judged <= SONG_LIST_BYTES + PART_RECORD_BYTES),
        ("MP3s streamed (less than the smallest MP3 above the baseline)", pm - pb < mp3_min),
        ("-level 22: peak RSS <= workers x 2 GiB", l22_ok),
    ]
    for text, ok in goals:
        if ok is None:
            why = (f"needs two counts of {MEMORY_JUDGED_FROM} songs or more, e.g. "
                   f"PACK_E2E_MEMORY=\"4000 8000\"" if "metadata" in text else "not measured")
            print(f"    [not judged] {text}: {why}")
            continue
        print(f"    [{'met' if ok else 'NOT met'}] {text}")
    if not d_equals_xz:
        print("\n  WARNING: (d) did not give xz's streams byte for byte: it does not measure the "
              "compression our bundles need, and the goals against it mean nothing.")
    timed = runs_a + runs_b + runs_ma + runs_mb + [craw]
    timed_limits = runs_c + runs_d + runs_d_before
    noisy = max(m["foreign_cpu"] / max(m["wall"], 1e-9) for m in timed + timed_limits)
    if noisy > 0.25:
        print(f"\n  NOTE: other processes kept {noisy:.2f} cores busy during a timed run; the "
              "figures are disturbed, rerun at a quiet moment.")


def main():
    args = sys.argv[1:]
    if not args:
        sys.exit(__doc__)
    cmd, rest = args[0], args[1:]
    if cmd in ("measure", "limit", "inprocess"):
        sep = rest.index("--")
        run = {"measure": cmd_measure, "limit": cmd_limit, "inprocess": cmd_inprocess}[cmd]
        run(*rest[:sep], rest[sep + 1:])
    elif cmd == "tars-from-parts":
        cmd_tars_from_parts(*rest)
    elif cmd == "bundle-kinds":
        cmd_bundle_kinds(*rest)
    elif cmd == "report":
        cmd_report(*rest)
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
