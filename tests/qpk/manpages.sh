#!/usr/bin/env bash
# manpages.sh MANDIR QPK: every command that `qpk --help` lists has its page,
# and every page formats without a single groff warning, as man shows it.
set -uo pipefail
mandir=$1
qpk=$2
failures=0
fail() { echo "FAILED: $*" >&2; failures=$((failures + 1)); }

commands=$("$qpk" --help | awk '/^  [a-z]/ {print $1}')
[ -n "$commands" ] || fail "qpk --help lists no command"
for name in qpk $(printf 'qpk-%s ' $commands); do
  page=$mandir/$name.1.gz
  if [ ! -f "$page" ]; then
    fail "$name has no page"
    continue
  fi
  warnings=$(zcat "$page" | LC_ALL=C.UTF-8 groff -man -Tutf8 -ww -z 2>&1)
  [ -z "$warnings" ] || fail "$name: $warnings"
  text=$(MANWIDTH=80 LC_ALL=C.UTF-8 man -l "$page" 2>&1)
  for section in NAME SYNOPSIS DESCRIPTION "EXIT STATUS" EXAMPLES "SEE ALSO"; do
    grep -q "^$section\$" <<<"$text" || fail "$name has no $section section"
  done
  grep -q "^       $name - " <<<"$text" || fail "$name: its NAME line does not name it"
  [ "$failures" -ne 0 ] || echo "ok: $name"
done
exit $((failures != 0))
