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

run -bogus
expect_status 2
expect_err "option provided but not defined: -bogus"
expect_err "Path to output directory"

run -input in -output out -size lots
expect_status 2
expect_err 'invalid value "lots" for option -size'

run -nogui
expect_status 1
expect_err_re '^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Usage: marlin-bundler -input <input_dir> -output <output_dir> \[-size 500\]$'
[ ! -s "$T/out" ] || fail "the usage error wrote to stdout"

# Without both folders and without -nogui the program wants its window; with no display (or no
# window in this build) it says how to run from the command line instead.
for args in "" "-input $T"; do
  run $args
  expect_status 1
  expect_err "-input <input_dir> -output <output_dir>"
done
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

# Arguments that are not options, and a misspelt option.
run in out
expect_status 2
expect_err "unexpected argument: in"
run -input a b -nogui
expect_status 2
expect_err "unexpected argument: b"
run -inptu x
expect_status 2
expect_err "option provided but not defined: -inptu (did you mean -input?)"
echo "usage: ok"
