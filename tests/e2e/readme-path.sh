#!/usr/bin/env bash
# readme-path.sh README QPK WIN32_BUILD: runs the README's five-minute path as
# a reader would, and fails unless every step does what the README says. What
# it changes, and nothing else: the build is there already (`./dev.sh build` is
# left out), this build's folders stand for the clone's, a folder of its own
# for /tmp/qpk-try, and a free port for 8081.
set -euo pipefail
readme=$1
qpk=$2
win32=$3

work=$(mktemp -d /tmp/qpk-readme-XXXXXX)
cleanup() {
  WINEPREFIX=$work/try/wine wineserver -k 2>/dev/null || true
  WINEPREFIX=$work/try/wine wineserver -w 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

port=
for candidate in $(shuf -i 20000-60000 -n 50); do
  if ! (exec 3<>"/dev/tcp/127.0.0.1/$candidate") 2>/dev/null; then
    port=$candidate
    break
  fi
done
[ -n "$port" ] || { echo "readme-path: no free port found" >&2; exit 1; }

# The shell blocks of the section, in order.
awk '/^## Five minutes/ { on = 1; next } /^## / { on = 0 } on' "$readme" |
  awk '/^```sh$/ { block = 1; next } /^```$/ { block = 0; next } block' >"$work/blocks.sh"
grep -q 'qpk serve' "$work/blocks.sh" || { echo "readme-path: no five-minute path in $readme" >&2; exit 1; }

tools=$(dirname "$qpk")
{
  # Every command that fails is named; a server left running is ended.
  echo 'trap '\''echo "FAILED: $BASH_COMMAND" >&2'\'' ERR'
  echo 'trap '\''kill $(jobs -p) 2>/dev/null || true'\'' EXIT'
  grep -v '^\./dev\.sh build$' "$work/blocks.sh" |
    sed -e "s#\\\$PWD/build/native/tools/qpk#$tools#g" \
        -e "s#\\\$PWD/build/win32#$win32#g" \
        -e "s#/tmp/qpk-try#$work/try#g" \
        -e "s#127\\.0\\.0\\.1:8081#127.0.0.1:$port#g"
} >"$work/path.sh"

# Wine keeps its server's folder in $TMPDIR, and the path's last step removes
# the prefix that names it: the path runs with a TMPDIR of its own.
mkdir "$work/tmp"
status=0
(cd "$work" && TMPDIR=$work/tmp WINEDLLOVERRIDES='mscoree,mshtml=' timeout 240 bash "$work/path.sh") \
  >"$work/out" 2>"$work/err" || status=$?
failed=$(grep '^FAILED: ' "$work/err" || true)
problems=()
[ "$status" -eq 0 ] || problems+=("the path ended with status $status")
# The one command the README shows failing: the unstamped package run under Wine.
unexpected=$(printf '%s\n' "$failed" | grep -v '^FAILED: WINEPREFIX=.* wine signed\.exe /S$' | grep . || true)
[ -z "$unexpected" ] || problems+=("failed: ${unexpected//$'\n'/; }")
printf '%s\n' "$failed" | grep -q 'wine signed\.exe /S' || problems+=("the unstamped package did not fail under Wine")
[ "$(grep -c '^the package verifies$' "$work/out")" -eq 2 ] ||
  problems+=("'the package verifies' not printed for the stamped package and the download")
for line in 'the launcher accepts this package' 'the same bytes as qpk stamp wrote' \
            '{"ResellerId":"42"}' 'exit status 0' 'exit status 1'; do
  grep -qF -- "$line" "$work/out" || problems+=("'$line' not printed")
done
[ ! -e "$work/try" ] || problems+=("the scratch folder was not removed")

if [ ${#problems[@]} -gt 0 ]; then
  echo "readme-path: the README's five-minute path does not work as printed:" >&2
  printf '  %s\n' "${problems[@]}" >&2
  echo "--- its output:" >&2
  cat "$work/out" "$work/err" >&2
  exit 1
fi
echo "readme-path: every step worked as printed (port $port)"
