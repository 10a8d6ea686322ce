#!/usr/bin/env bash
# Builds the Debian package (scripts/package.sh) and checks it: the files it holds, its name and
# control fields, lintian (no errors), the desktop entry (desktop-file-validate), the icon (well
# formed), the man page (renders without warnings, names every option of -h) and the bash
# completion (loads, completes options and folders). Exits 1 after all checks when one failed.
set -euo pipefail
cd "$(dirname "$0")/.."

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if ! bash scripts/package.sh | tee "$work/package.log"; then
  echo "package-check: FAILED: scripts/package.sh did not build the package" >&2
  exit 1
fi
deb=$(tail -n 1 "$work/package.log")
app_id=org.marlinbundler.Bundler
failures=0
fail() {
  echo "package-check: FAILED: $*" >&2
  failures=$((failures + 1))
}
ok() { echo "package-check: ok: $*"; }

root=$work/root
dpkg-deb -x "$deb" "$root"
bin=$root/usr/bin/marlin-bundler

# The version the program reports is the package's, and is in the file name.
version=$("$bin" -version | sed -n 's/^marlin-bundler //p')
arch=$(dpkg --print-architecture)
if [ "$(basename "$deb")" = "marlin-bundler_${version}_${arch}.deb" ] &&
  [ "$(dpkg-deb -f "$deb" Version)" = "$version" ]; then
  ok "marlin-bundler_${version}_${arch}.deb, version $version"
else
  fail "$(basename "$deb") / Version $(dpkg-deb -f "$deb" Version) do not match -version ($version)"
fi

# The files, as dpkg-deb lists them.
before=$failures
listing=$(dpkg-deb -c "$deb" | awk '{print $NF}' | sed 's|^\./|/|')
for f in /usr/bin/marlin-bundler \
  /usr/share/applications/$app_id.desktop \
  /usr/share/icons/hicolor/scalable/apps/$app_id.svg \
  /usr/share/man/man1/marlin-bundler.1.gz \
  /usr/share/bash-completion/completions/marlin-bundler \
  /usr/share/doc/marlin-bundler/copyright \
  /usr/share/doc/marlin-bundler/changelog.gz; do
  grep -qxF "$f" <<<"$listing" || fail "dpkg-deb -c does not list $f"
done
unexpected=$(grep -v '/$' <<<"$listing" | grep -vxE '/usr/(bin|share/(applications|icons/hicolor/scalable/apps|man/man1|bash-completion/completions|doc/marlin-bundler))/[^/]+' || true)
[ -z "$unexpected" ] || fail "unexpected files in the package: $unexpected"
[ "$failures" -eq "$before" ] && ok "dpkg-deb -c lists the expected files"

# Library dependencies come from dpkg-shlibdeps; the Thai font is declared beside them.
before=$failures
depends=$(dpkg-deb -f "$deb" Depends)
for p in libc6 libwebkit2gtk-4.1-0 libcpp-httplib0.11 fonts-thai-tlwg librsvg2-common; do
  grep -qE "(^|, )$p( |,|$)" <<<"$depends" || fail "Depends lacks $p: $depends"
done
[ "$failures" -eq "$before" ] && ok "Depends: $depends"

# lintian: errors fail the check; the other tags are shown.
if lintian_out=$(lintian --fail-on error "$deb" 2>&1); then
  ok "lintian: no errors"
else
  fail "lintian reports errors"
fi
grep -v 'running with root privileges' <<<"$lintian_out" || true

# The desktop entry is valid, and what it names is in the package.
before=$failures
desktop=$root/usr/share/applications/$app_id.desktop
if ! out=$(desktop-file-validate "$desktop" 2>&1) || [ -n "$out" ]; then
  fail "desktop-file-validate: $out"
fi
key() { sed -n "s/^$1=//p" "$desktop"; }
[ "$(key Exec)" = marlin-bundler ] || fail "Exec=$(key Exec) is not marlin-bundler"
if [ "$(key Icon)" != "$app_id" ] || [ "$(key StartupWMClass)" != "$app_id" ]; then
  fail "Icon=$(key Icon), StartupWMClass=$(key StartupWMClass): both should be $app_id"
fi
icon=$root/usr/share/icons/hicolor/scalable/apps/$app_id.svg
if ! xmllint --noout "$icon" || ! grep -q '<svg' "$icon"; then
  fail "the icon is not well-formed SVG"
fi
[ "$failures" -eq "$before" ] && ok "desktop-file-validate; Exec, Icon and StartupWMClass; the icon"

# The man page renders without warnings, names every option that -h lists, and has the version.
before=$failures
man_page=$root/usr/share/man/man1/marlin-bundler.1.gz
man_out=$(MANWIDTH=80 man --warnings -l "$man_page" 2>"$work/man.err" | col -b) || true
if [ -s "$work/man.err" ] || [ -z "$man_out" ]; then
  fail "man --warnings -l: $(cat "$work/man.err")"
fi
options=$("$bin" -h | sed -n 's/^  \(-[a-z]*\).*/\1/p')
[ -n "$options" ] || fail "no options found in marlin-bundler -h"
for o in $options; do
  grep -qE -- "^ +$o( |$)" <<<"$man_out" || fail "the man page does not describe $o"
done
grep -q "Marlin Bundler $version" <<<"$man_out" || fail "the man page does not say version $version"
[ "$failures" -eq "$before" ] && ok "the man page renders without warnings and describes every option"

# The completion loads with bash-completion and completes options and folders.
before=$failures
completion_test=$(
  cd "$work" && mkdir -p songs/pop && touch songs/notes.txt
  bash --norc --noprofile -c '
    source /usr/share/bash-completion/bash_completion || exit 1
    source "$1" || exit 1
    complete -p marlin-bundler >/dev/null || exit 1
    complete_line() {  # the command line as readline splits it
      COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}
      COMPREPLY=(); _marlin_bundler; echo "${COMPREPLY[*]}"
    }
    echo "inp:$(complete_line marlin-bundler -inp)"
    echo "all:$(complete_line marlin-bundler -)"
    echo "dir:$(complete_line marlin-bundler -output songs/)"
  ' bash "$root/usr/share/bash-completion/completions/marlin-bundler" 2>&1
) || fail "the completion script does not load: $completion_test"
[ "$(sed -n 's/^inp://p' <<<"$completion_test")" = "-input" ] ||
  fail "-inp completes to '$(sed -n 's/^inp://p' <<<"$completion_test")', not -input"
for o in $options; do
  grep -qE -- "^all:(.* )?$o( |$)" <<<"$completion_test" || fail "the completion does not offer $o"
done
[ "$(sed -n 's/^dir://p' <<<"$completion_test")" = "songs/pop" ] ||
  fail "-output songs/ completes to '$(sed -n 's/^dir://p' <<<"$completion_test")', not the folder songs/pop"
[ "$failures" -eq "$before" ] && ok "the completion completes -inp to -input, every option, and folders"

if [ "$failures" -ne 0 ]; then
  echo "package-check: $failures check(s) failed for $deb" >&2
  exit 1
fi
echo "package-check: all checks passed for $deb"
