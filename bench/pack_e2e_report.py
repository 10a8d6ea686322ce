#!/usr/bin/env python3
"""Measuring and reporting half of bench/pack_e2e.sh.

Subcommands (all results are JSON files that `report` reads back):

  measure OUT.json LOG -- CMD...   runs CMD with its standard output in LOG and records:
      wall      seconds from spawn to exit;
      self_cpu  user+system seconds of CMD's own process (all its threads);
      child_cpu user+system seconds of every descendant CMD waited for (for our program: the xz
                children, nothing else);
      maxrss_wait4  ru_maxrss from wait4(): the larger of CMD's own peak RSS and the figure of
                its biggest reaped child (what GNU time -v prints as "Maximum resident set
                size"). A child started with vfork/posix_spawn is charged the parent's peak at
                the moment it execs, so for our program this is its own peak unless one xz alone
                was bigger, which `limit` measures (xz_maxrss);
      hwm_polled    the largest VmHWM of CMD's own process seen by polling /proc every 10 ms,
                a lower bound independent of the children;
      foreign_cpu   CPU seconds that other processes on the machine used meanwhile (/proc/stat
                busy time minus CMD's tree and this script), the noise indicator.
    The own/children split is exact: the process is left a zombie (waitid WNOWAIT) and its final
    utime/stime and cutime/cstime are read from /proc/PID/stat before it is reaped.
  limit OUT.json TARDIR JOBS -- XZ...   runs XZ once per TARDIR/*.tar, serially, stdin the tar,
      and records the children's CPU (RUSAGE_CHILDREN delta), the wall time, the peak RSS of one
      xz over the largest tar, and whether XZ reproduces TARDIR/*.xz byte for byte where present;
      with JOBS > 1 it runs them all again JOBS at a time and records that wall and CPU too.
  limit-serial OUT.json TARDIR -- XZ...   only the serial run of `limit` (wall, CPU, noise).
    Both give xz the environment marlin-bundler gives its children (C locale, no XZ_OPT).
  tars-from-parts PARTDIR TARDIR   writes the tar inside every .nkm bundle of every ZIP part
      (checking the 8-byte header and the xz stream on the way) and prints the bundle count.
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
import sys
import threading
import time
import zipfile

TCK = os.sysconf("SC_CLK_TCK")
NKM_MAGIC = b"NKMXZ01\n"
PR_SET_CHILD_SUBREAPER = 36
# What one song of the validated song list (SongMetadata: code, title, artist, key, lyric title,
# three file paths) occupies on the heap, measured with valgrind massif over a corpus library: the
# allowance for memory growth per song.
SONG_LIST_BYTES = 1200
# What the part being written keeps per song until it is closed: the 24-byte reference to the
# song and its staged bundle, and the song's ZIP central directory header (46 bytes and its
# entry name, ~20). In this benchmark every song lands in the one part.
PART_RECORD_BYTES = 90
# Below about this many songs per part, SQLite's page cache is still filling up to its 2 MiB
# limit while the part's catalogue is written: growth between smaller counts includes it.
MEMORY_JUDGED_FROM = 4000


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


# The environment marlin-bundler gives its xz children: ours without XZ_OPT and XZ_DEFAULTS, in
# the C locale. INHERITED_ENV is the caller's own, locale included.
CHILD_ENV = {k: v for k, v in os.environ.items() if k not in ("XZ_OPT", "XZ_DEFAULTS")}
CHILD_ENV["LC_ALL"] = "C"
INHERITED_ENV = {k: v for k, v in os.environ.items() if k not in ("XZ_OPT", "XZ_DEFAULTS")}


def run_xz(xz, xz_argv, tar, sink, env=CHILD_ENV):
    # posix_spawn (vfork) keeps what is charged to the child to xz itself.
    src = os.open(tar, os.O_RDONLY)
    dst = os.open(sink, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    pid = os.posix_spawn(xz, xz_argv, env, file_actions=[
        (os.POSIX_SPAWN_DUP2, src, 0), (os.POSIX_SPAWN_DUP2, dst, 1)])
    os.close(src)
    os.close(dst)
    if os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) != 0:
        sys.exit(f"xz failed on {tar}")


def timed_xz(xz, xz_argv, tars, jobs, env=CHILD_ENV):
    """Runs xz over every tar, `jobs` at a time; returns (wall, children's CPU, foreign CPU)."""
    r0, mine0, busy0 = resource.getrusage(resource.RUSAGE_CHILDREN), own_cpu(), busy_ticks()
    t0 = time.monotonic()
    lanes = [threading.Thread(target=lambda lane=lane: [
        run_xz(xz, xz_argv, t, t[:-4] + ".again", env) for t in tars[lane::jobs]])
        for lane in range(jobs)]
    for lane in lanes:
        lane.start()
    for lane in lanes:
        lane.join()
    wall = time.monotonic() - t0
    r1 = resource.getrusage(resource.RUSAGE_CHILDREN)
    busy = (busy_ticks() - busy0) / TCK
    cpu = (r1.ru_utime - r0.ru_utime) + (r1.ru_stime - r0.ru_stime)
    return wall, cpu, max(0.0, busy - cpu - (own_cpu() - mine0))


def list_tars(tardir):
    tars = sorted(glob.glob(os.path.join(tardir, "*.tar")))
    if not tars:
        sys.exit(f"no tars in {tardir}")
    return tars


def cmd_limit(out_json, tardir, jobs, xz_argv):
    tars = list_tars(tardir)
    xz = shutil.which(xz_argv[0])
    wall, cpu, foreign = timed_xz(xz, xz_argv, tars, 1)
    in_bytes = sum(os.path.getsize(t) for t in tars)
    out_bytes = sum(os.path.getsize(t[:-4] + ".again") for t in tars)
    # The same runs `jobs` at a time: on these machines an xz costs more CPU when another one
    # runs beside it, so CPU/cores is a bound no parallel packer reaches; this is one it can.
    jobs = int(jobs)
    par = timed_xz(xz, xz_argv, tars, jobs) if jobs > 1 else (None, None, None)
    # Serially again in the caller's locale, as a packer that passes its environment on would:
    # what the C locale saves each child.
    inherited = timed_xz(xz, xz_argv, tars, 1, INHERITED_ENV) if jobs > 1 else (None, None, None)

    # The peak RSS of one xz over the largest tar, spawned from a small shell (see spawn_adopted).
    largest = max(tars, key=os.path.getsize)
    _, _, _, ru = reap_with_split(spawn_adopted(xz_argv, stdin=largest))

    # When the tars came out of our bundles, the same xz arguments must give back the very same
    # streams; anything else means (c) does not measure what our children did.
    same = compared = 0
    for t in tars:
        original = t[:-4] + ".xz"
        if os.path.exists(original):
            compared += 1
            with open(original, "rb") as f, open(t[:-4] + ".again", "rb") as g:
                same += f.read() == g.read()
    res = {
        "songs": len(tars),
        "wall": wall,
        "child_cpu": cpu,
        "tar_bytes": in_bytes,
        "xz_bytes": out_bytes,
        "xz_maxrss_kib": ru.ru_maxrss,
        "streams_compared": compared,
        "streams_identical": same,
        "foreign_cpu": foreign,
        "parallel_jobs": jobs,
        "parallel_wall": par[0],
        "parallel_cpu": par[1],
        "parallel_foreign_cpu": par[2],
        "inherited_locale": " ".join(f"{k}={v}" for k, v in INHERITED_ENV.items()
                                     if k == "LANG" or k.startswith("LC_")) or "none set",
        "inherited_cpu": inherited[1],
        "inherited_foreign_cpu": inherited[2],
        "load_after": os.getloadavg(),
    }
    with open(out_json, "w") as f:
        json.dump(res, f, indent=1)


def cmd_limit_serial(out_json, tardir, xz_argv):
    tars = list_tars(tardir)
    wall, cpu, foreign = timed_xz(shutil.which(xz_argv[0]), xz_argv, tars, 1)
    with open(out_json, "w") as f:
        json.dump({"songs": len(tars), "wall": wall, "child_cpu": cpu, "foreign_cpu": foreign}, f,
                  indent=1)


def cmd_tars_from_parts(partdir, tardir):
    os.makedirs(tardir, exist_ok=True)
    n = 0
    for part in sorted(glob.glob(os.path.join(partdir, "*.zip"))):
        with zipfile.ZipFile(part) as z:
            for name in z.namelist():
                if not name.endswith(".nkm"):
                    continue
                data = z.read(name)
                if data[:8] != NKM_MAGIC:
                    sys.exit(f"{part}: {name} does not start with the bundle header")
                stem = os.path.join(tardir, f"{n:06d}")
                with open(stem + ".tar", "wb") as f:
                    f.write(lzma.decompress(data[8:], format=lzma.FORMAT_XZ))
                with open(stem + ".xz", "wb") as f:
                    f.write(data[8:])
                n += 1
    print(n)


def load(d, name):
    path = os.path.join(d, name + ".json")
    if not os.path.exists(path):
        return None
    with open(path) as f:
        return json.load(f)


def mib(kib):
    return kib / 1024.0


def peak_kib(m, xz_max_kib):
    """Our own peak RSS and how exact it is.

    wait4's figure is max(our peak, the largest xz child's); when it is above every xz child
    measured alone it is ours exactly, otherwise ours lies between the polled VmHWM and it.
    """
    if m["maxrss_wait4_kib"] > xz_max_kib * 1.1:
        # The two counters are read at different moments and may differ by a few pages.
        return max(m["maxrss_wait4_kib"], m["hwm_polled_kib"]), "exact"
    return m["hwm_polled_kib"], f"polled (wait4 bound {mib(m['maxrss_wait4_kib']):.1f} MiB)"


def cmd_report(d):
    info = load(d, "info")
    runs_a = [load(d, os.path.basename(p)[:-5]) for p in sorted(glob.glob(f"{d}/ours_run*.json"))]
    runs_b = [load(d, os.path.basename(p)[:-5]) for p in sorted(glob.glob(f"{d}/user_run*.json"))]
    a = min(runs_a, key=lambda m: m["wall"])
    b = min(runs_b, key=lambda m: m["wall"])
    a4 = load(d, "ours_quarter")
    c, craw = load(d, "limit_ours"), load(d, "limit_raw")
    mp3, mp3base = load(d, "ours_mp3"), load(d, "ours_mp3_baseline")
    cores = info["cores"]
    songs = info["songs"]
    xz_max = max(x["xz_maxrss_kib"] for x in (c, craw) if x)

    def line(label, m, extra=""):
        print(f"  {label:<34} wall {m['wall']:7.2f} s   own CPU {m['self_cpu']:7.2f} s   "
              f"children CPU {m['child_cpu']:7.2f} s   others on the machine "
              f"{m['foreign_cpu']:6.2f} CPU-s{extra}")

    print(f"\n== End-to-end packing, {songs} songs, {cores} cores, xz {' '.join(info['xz_args'])}")
    print(f"   load average before: {info['load_before']}, after: {info['load_after']}")
    print(f"   library: {info['lib_bytes'] / 1e6:.1f} MB in {info['lib_files']} files")
    print(f"   songs packed: ours {info['songs_packed']}, user's script {info['songs_user']}")
    if len(runs_a) > 1:
        walls_a = ", ".join(f"{m['wall']:.2f}" for m in runs_a)
        walls_b = ", ".join(f"{m['wall']:.2f}" for m in runs_b)
        print(f"   walls of the repeated runs (the fastest is used): (a) {walls_a}; (b) {walls_b}")
    line("(a) marlin-bundler -level 1", a)
    line(f"(b) user script (xargs -n {info.get('user_batch', 16)} -P)", b)
    for label, m in (("(c) limit over our tars", c), ("(c') limit over GNU tars", craw)):
        print(f"  {label:<34} xz CPU {m['child_cpu']:7.2f} s serially ({m['wall']:.2f} s wall, "
              f"{1000 * m['child_cpu'] / m['songs']:.2f} ms/song, "
              f"{m['tar_bytes'] / m['songs'] / 1000:.1f} KB tar/song; others on the machine "
              f"{m['foreign_cpu']:.2f} CPU-s) -> limit {m['child_cpu'] / cores:.2f} s")
    print(f"  xz over our tars gives our bundles' streams byte for byte: "
          f"{c['streams_identical']}/{c['streams_compared']}")
    if c.get("parallel_wall"):
        print(f"  (c||) the same xz over our tars, {c['parallel_jobs']} at a time: wall "
              f"{c['parallel_wall']:.2f} s, xz CPU {c['parallel_cpu']:.2f} s "
              f"({1000 * c['parallel_cpu'] / c['songs']:.2f} ms/song; others on the machine "
              f"{c['parallel_foreign_cpu']:.2f} CPU-s)")
    if c.get("inherited_cpu"):
        print(f"  (c) again in our caller's locale ({c['inherited_locale']}) instead of the C "
              f"locale our children get: xz CPU {c['inherited_cpu']:.2f} s "
              f"({1000 * c['inherited_cpu'] / c['songs']:.2f} ms/song; others on the machine "
              f"{c['inherited_foreign_cpu']:.2f} CPU-s)")
    limit = c["child_cpu"] / cores
    limit_raw = craw["child_cpu"] / cores
    # Each run measured (a), (b) and (c) side by side; the goals are judged on the median of
    # the ratios within a run, which the machine's drift between runs does not move.
    runs_c = [load(d, f"limit_run{i + 1}") for i in range(len(runs_a))]
    paired = [(ra["wall"] / rb["wall"], ra["wall"] / (rc["child_cpu"] / cores))
              for ra, rb, rc in zip(runs_a, runs_b, runs_c) if rc]
    print("\n  Runs side by side: (a) wall, (b) wall, (c) xz CPU -> our wall / (b), / (c)")
    for i, (ra, rb, rc) in enumerate(zip(runs_a, runs_b, runs_c)):
        if rc:
            print(f"    run {i + 1}: {ra['wall']:6.2f} s, {rb['wall']:6.2f} s, "
                  f"{rc['child_cpu']:6.2f} s ({1000 * rc['child_cpu'] / rc['songs']:.2f} ms/song)"
                  f" -> {paired[i][0]:.3f}, {paired[i][1]:.3f}")
    vs_b = statistics.median(p[0] for p in paired) if paired else a["wall"] / b["wall"]
    vs_c = statistics.median(p[1] for p in paired) if paired else a["wall"] / limit
    print("\n  Ratios (the first two: medians of the runs above)")
    print(f"    our wall / (b) wall            {vs_b:.3f}   (goal <= 0.3)")
    print(f"    our wall / (c) limit           {vs_c:.3f}   (goal <= 1.2)")
    print(f"    our wall / (c') limit          {a['wall'] / limit_raw:.3f}")
    if c.get("parallel_wall"):
        print(f"    our wall / (c||) parallel xz   {a['wall'] / c['parallel_wall']:.3f}")
    print(f"    our output / (b) output        {info['ours_bytes'] / info['user_bytes']:.3f}   "
          f"({info['ours_bytes'] / 1e6:.2f} MB in {info['ours_parts']} part(s) vs "
          f"{info['user_bytes'] / 1e6:.2f} MB)")
    print(f"    our own CPU / children CPU     {a['self_cpu'] / a['child_cpu']:.3f}   "
          f"(goal <= 0.25)")
    print(f"    our xz children per song       {1000 * a['child_cpu'] / songs:.2f} ms CPU "
          f"(the same xz alone over the same tars: {1000 * c['child_cpu'] / c['songs']:.2f} ms)")
    print(f"    our own CPU per song           {1000 * a['self_cpu'] / songs:.2f} ms")
    if a["before_children"] is not None:
        busy = a["wall"] - a["before_children"] - a["after_children"]
        print(f"    our wall: {a['before_children']:.2f} s before the first xz child (scan, "
              f"validation), {busy:.2f} s with xz children running, {a['after_children']:.2f} s "
              f"after the last (writing the part)")

    print("\n  Peak memory of our process")
    pa, how_a = peak_kib(a, xz_max)
    pq, how_q = peak_kib(a4, xz_max)
    quarter = info["songs_quarter"]
    print(f"    {songs:>6} songs: {mib(pa):7.1f} MiB  [{how_a}]  "
          f"(polled VmHWM {mib(a['hwm_polled_kib']):.1f}, threads at most {a['peak_threads']})")
    print(f"    {quarter:>6} songs: {mib(pq):7.1f} MiB  [{how_q}]  "
          f"(polled VmHWM {mib(a4['hwm_polled_kib']):.1f})")
    per_song = (pa - pq) * 1024.0 / (songs - quarter) if songs > quarter else 0.0
    print(f"    growth: {per_song:.0f} bytes per song; largest xz child alone: {mib(xz_max):.1f} MiB")
    if a.get("rss_first_child_kib") and a4.get("rss_first_child_kib"):
        def grows(key):
            return (a[key] - a4[key]) * 1024.0 / (songs - quarter)
        start, during = grows("rss_first_child_kib"), grows("hwm_last_child_kib")
        print(f"      of which: {start:.0f} B/song already resident when packing starts (scan "
              f"groups, song list), {during - start:.0f} B/song added while the songs are "
              f"compressed, {per_song - during:.0f} B/song while the part is written")
    series = {quarter: pq, songs: pa}
    for path in glob.glob(f"{d}/ours_mem_*.json"):
        n = int(os.path.basename(path)[len("ours_mem_"):-5])
        series[n] = peak_kib(load(d, os.path.basename(path)[:-5]), xz_max)[0]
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
    print(f"    {n_mp3} songs of 4 MiB MP3 each: {mib(pm):.1f} MiB [{how_m}]; the same number of "
          f"NCN/MIDI songs: {mib(pb):.1f} MiB [{how_b}]; difference {mib(pm - pb):+.1f} MiB "
          f"(holding one MP3 per worker would add >= {4 * info['workers']} MiB)")
    line("MP3 run", mp3)

    print("\n  Goals")
    goals = [
        ("wall <= 1.2 x limit (c)", vs_c <= 1.2),
        ("wall <= 0.3 x user script (b)", vs_b <= 0.3),
        ("own CPU <= 1/4 of the xz children's", a["self_cpu"] <= 0.25 * a["child_cpu"]),
        (f"peak memory grows no more than the song metadata (<= {SONG_LIST_BYTES} B/song of "
         f"song list + {PART_RECORD_BYTES} B/song of the open part's records)",
         None if judged is None else judged <= SONG_LIST_BYTES + PART_RECORD_BYTES),
        ("4 MiB MP3s streamed (< 4 MiB above baseline)", pm - pb < 4096),
    ]
    for text, ok in goals:
        if ok is None:
            print(f"    [not judged] {text}: needs two counts of {MEMORY_JUDGED_FROM} songs or "
                  f"more, e.g. PACK_E2E_MEMORY=\"4000 8000\"")
            continue
        print(f"    [{'met' if ok else 'NOT met'}] {text}")
    noisy = max(m["foreign_cpu"] / max(m["wall"], 1e-9) for m in (a, b, c, craw))
    if c.get("parallel_wall"):
        noisy = max(noisy, c["parallel_foreign_cpu"] / c["parallel_wall"])
    if noisy > 0.25:
        print(f"\n  NOTE: other processes kept {noisy:.2f} cores busy during a timed run; the "
              "figures are disturbed, rerun at a quiet moment.")


def main():
    args = sys.argv[1:]
    if not args:
        sys.exit(__doc__)
    cmd, rest = args[0], args[1:]
    if cmd in ("measure", "limit", "limit-serial"):
        sep = rest.index("--")
        run = {"measure": cmd_measure, "limit": cmd_limit, "limit-serial": cmd_limit_serial}[cmd]
        run(*rest[:sep], rest[sep + 1:])
    elif cmd == "tars-from-parts":
        cmd_tars_from_parts(*rest)
    elif cmd == "report":
        cmd_report(*rest)
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
