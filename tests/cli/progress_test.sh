# The status line on a terminal: drawn on standard error, cleared before each log line and
# redrawn after it, gone at the end; nothing of it when standard error is not a terminal.
source "$(dirname "$0")/common.sh"

make_slow_library "$T/in" 6
# Under Wine a terminal becomes a Windows console that Wine's conhost draws on the terminal in
# escape sequences of its own, so the program's own bytes never reach it as they were written.
if linux_only "the status line on a terminal: Wine redraws a console on the terminal its own way"
then
python3 - "$BIN" "$T" <<'PY'
import os, pty, re, subprocess, sys

binary, tmp = sys.argv[1], sys.argv[2]

def run_on_terminal(out, stdout_too, status=0):
    """Runs with standard error on a new terminal (and standard output too, or on a pipe)."""
    master, slave = pty.openpty()
    os.set_blocking(master, True)
    proc = subprocess.Popen([binary, "-input", tmp + "/in", "-output", out, "-level", "5",
                             "-threads", "1", "-nogui"], stdin=subprocess.DEVNULL,
                            stdout=slave if stdout_too else subprocess.PIPE, stderr=slave)
    os.close(slave)
    seen = b""
    while True:
        try:
            chunk = os.read(master, 65536)
        except OSError:  # the terminal's last holder is gone
            break
        if not chunk:
            break
        seen += chunk
    piped = proc.stdout.read() if proc.stdout else b""
    assert proc.wait() == status, seen.decode(errors="replace")
    return seen.decode(), piped.decode()

terminal, _ = run_on_terminal(tmp + "/out-tty", True)
# The terminal turns "\n" into "\r\n".
draws = re.findall(r"\r(Packing [^\r\n\x1b]*)\x1b\[K", terminal)
assert draws, "no status line was drawn:\n" + terminal
assert any(re.search(r" at [0-9.,]+ MB/s", d) for d in draws), draws
assert "/6 songs" in draws[-1], draws
# Every log line starts at column 0 of a cleared line: right after the start, a line end, or
# "\r" + erase, never in the middle of a status line.
for m in re.finditer(r"\[\d\d:\d\d:\d\d\] ", terminal):
    before = terminal[:m.start()]
    assert before == "" or before.endswith("\n") or before.endswith("\r\x1b[K"), repr(before[-80:])
# After the last log line no status line is drawn again.
tail = terminal[terminal.rindex("Skipped: "):]
assert "Packing" not in tail and tail.rstrip("\r\n\x1b[K").count("\r\n") == 0, repr(tail)

# Standard output piped, standard error a terminal: the log has no trace of the status line.
terminal, piped = run_on_terminal(tmp + "/out-pipe", False)
assert "\r" not in piped and "\x1b" not in piped, repr(piped[:200])
assert "🎉 SUCCESS! Packaged 6 songs" in piped, piped
assert re.search(r"\rPacking ", terminal), repr(terminal[:200])

# A failure on one terminal for both is shown once; with the log piped, on standard error too.
open(tmp + "/a file", "w").close()
terminal, _ = run_on_terminal(tmp + "/a file", True, status=1)
assert terminal.count("Not a directory") == 1, terminal
terminal, piped = run_on_terminal(tmp + "/a file", False, status=1)
assert "marlin-bundler: failed to create output directory" in terminal, terminal
assert "❌ Packing error: failed to create output directory" in piped, piped
PY
fi

# Neither a terminal: the log alone, and nothing on standard error.
run -input "$T/in" -output "$T/out-plain" -level 1 -nogui
expect_status 0
[ ! -s "$T/err" ] || fail "standard error is not empty without a terminal"
! grep -q $'\x1b' "$T/out" || fail "escape sequences in a piped log"
! ls "$T"/out-plain/skipped_* 2>/dev/null || fail "a report was written with nothing skipped"
echo "progress: ok"
