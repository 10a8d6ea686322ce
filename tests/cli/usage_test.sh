# Help, malformed command lines, the fatal usage line and the window choice.
source "$(dirname "$0")/common.sh"

run -h
expect_status 0
for opt in "-input string" "-output string" "-size int" "-nogui" \
           "Max chunk size in MB (default: 500)" "Disable Web GUI and run CLI only"; do
  expect_out "$opt"
done

run -help
expect_status 0
expect_out "Path to input karaoke directory"

# A malformed command line: its one-line error, then where to read more; never the whole option
# list, which would scroll the error away.
for case in "-bogus|option provided but not defined: -bogus" \
            "-inptu x|option provided but not defined: -inptu (did you mean -input?)" \
            "-input in -output out -size lots|invalid value \"lots\" for option -size: not a whole number in range" \
            "-input in -output out -level 30|invalid value \"30\" for option -level: must be from 0 to 22" \
            "-input in -output out -size -5|invalid value \"-5\" for option -size: must be from 0 to 1048576" \
            "-input in -output out -threads 300|invalid value \"300\" for option -threads: must be from 0 to 256" \
            "-input in -output out -threads -1|invalid value \"-1\" for option -threads: must be from 0 to 256" \
            "in out|unexpected argument: in" "-input a b -nogui|unexpected argument: b" \
            "-input a -output b -find x|-find goes with -list" "-verify p -long|-long goes with -list"; do
  # shellcheck disable=SC2086
  run ${case%%|*}
  expect_status 2
  [ "$(cat "$T/err")" = "${case#*|}
Run marlin-bundler -h for the options." ] || fail "${case%%|*}: stderr is $(cat "$T/err")"
done

# -nogui without a folder: the fatal usage line, then which folder is missing.
for case in "-nogui|-input and -output are missing" "-nogui -input $T|-output is missing" \
            "-nogui -output $T|-input is missing"; do
  # shellcheck disable=SC2086
  run ${case%%|*}
  expect_status 2
  expect_err_re '^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Usage: marlin-bundler -input <input_dir> -output <output_dir> \[-size 500\]$'
  expect_err "${case#*|}"
  [ ! -s "$T/out" ] || fail "the usage error wrote to stdout"
done

# Without both folders and without -nogui the program wants its window; with no display it says
# how to run from the command line instead, whether the window is its own or a browser's
# (-browser, and in a build without WebKitGTK). Windows always has its desktop: the window opens
# there (tests/window/browser_e2e_test.py).
if linux_only "the window without a display"; then
  for args in "" "-input $T" "-browser" "-browser -output $T"; do
    set +e
    env -u DISPLAY -u WAYLAND_DISPLAY "${PROGRAM[@]}" $args >"$T/out" 2>"$T/err" </dev/null
    status=$?
    set -e
    expect_status 1
    expect_err "-input <input_dir> -output <output_dir>"
  done
fi
# -browser opens the window: it has no meaning for a run on the command line.
run -browser -nogui -input "$T"
expect_status 2
expect_err "-browser shows the window, which -nogui leaves out"
run -browser -input "$T" -output "$T/out"
expect_status 2
expect_err "-browser opens the window; with -input and -output the run is on the command line"
# What the program is, examples and exit statuses in the help; the version from the build.
run -h
expect_status 0
for text in "opens a window" "Examples:" "marlin-bundler -input ~/Karaoke -output" \
            "Exit status:" "  130  the run was stopped"; do
  expect_out "$text"
done
version=$(sed -n 's/^project(marlin_bundler VERSION \([0-9.]*\).*/\1/p' "$SRC/CMakeLists.txt")
run -version
expect_status 0
[ "$(cat "$T/out")" = "marlin-bundler $version" ] || fail "-version printed $(cat "$T/out")"

echo "usage: ok"
