#!/usr/bin/env bash
# changelog.sh CHANGELOG_CMAKE CHANGELOG: the Debian changelog follows the
# project's version. For the version of its newest entry the file is copied
# as it is; for another, an entry for that version comes on top, dated after
# the newest one, and dpkg reads it; the same input gives the same bytes.
set -euo pipefail
script=$1
changelog=$2
work=$(mktemp -d /tmp/qpk-changelog.XXXXXX)
trap 'rm -rf "$work"' EXIT
failures=0
check() { if eval "$2"; then echo "ok: $1"; else echo "FAILED: $1" >&2; failures=$((failures + 1)); fi; }

top=$(dpkg-parsechangelog -l "$changelog" -S Version)
cmake -DVERSION="$top" -DIN="$changelog" -DOUT="$work/same" -P "$script"
check "the newest entry's version: the file as it is" 'cmp -s "$changelog" "$work/same"'

cmake -DVERSION=9.8.7 -DIN="$changelog" -DOUT="$work/newer" -P "$script"
cmake -DVERSION=9.8.7 -DIN="$changelog" -DOUT="$work/again" -P "$script"
check "another version: dpkg reads its entry on top" '[ "$(dpkg-parsechangelog -l "$work/newer" -S Version)" = 9.8.7 ]'
check "dated after the newest entry" \
  '[ "$(dpkg-parsechangelog -l "$work/newer" -S Timestamp)" -gt "$(dpkg-parsechangelog -l "$changelog" -S Timestamp)" ]'
check "the entries before it kept" 'tail -n +7 "$work/newer" | cmp -s - "$changelog"'
check "the same bytes again" 'cmp -s "$work/newer" "$work/again"'

printf 'not a changelog\n' >"$work/bad"
check "a file without an entry is refused" '! cmake -DVERSION=1 -DIN="$work/bad" -DOUT="$work/out" -P "$script" 2>/dev/null'
exit $((failures != 0))
