#!/usr/bin/env bash
# build-info.sh BUILDINFO_CMAKE: what cmake/BuildInfo.cmake writes for each
# kind of source tree: a git checkout (clean, with changes, untracked files
# only), a tree that `git archive` wrote (its commit substituted), a plain
# tarball, and a tarball unpacked inside another checkout.
set -euo pipefail
script=$1
work=$(mktemp -d /tmp/qpk-build-info.XXXXXX)
trap 'rm -rf "$work"' EXIT
export GIT_AUTHOR_NAME=t GIT_AUTHOR_EMAIL=t@example.org GIT_COMMITTER_NAME=t GIT_COMMITTER_EMAIL=t@example.org
export GIT_AUTHOR_DATE='2001-02-03T04:05:06Z' GIT_COMMITTER_DATE='2001-02-03T04:05:06Z'
failures=0

# info SOURCE: the BuildInfo line the script writes for SOURCE.
info() {
  cmake -DSOURCE_DIR="$1" -DOUTPUT="$work/out.cpp" -DVERSION=1.2.3 -P "$script"
  grep -o 'info{.*}' "$work/out.cpp"
}
check() {  # check NAME SOURCE EXPECTED
  local got
  got=$(info "$2")
  if [ "$got" = "$3" ]; then
    echo "ok: $1"
  else
    echo "FAILED: $1: got $got, expected $3" >&2
    failures=$((failures + 1))
  fi
}

# A checkout: the script's own files, as a tree of ours would hold them.
mkdir -p "$work/repo/cmake"
printf '$Format:%%H %%cs$\n' >"$work/repo/cmake/commit.txt"
printf 'cmake/commit.txt export-subst\n' >"$work/repo/.gitattributes"
echo one >"$work/repo/file"
git -C "$work/repo" init -q
git -C "$work/repo" add -A
git -C "$work/repo" commit -qm one
head=$(git -C "$work/repo" rev-parse HEAD)
check "clean checkout" "$work/repo" "info{\"1.2.3\", \"$head\", false, \"2001-02-03\"}"
echo untracked >"$work/repo/new"
check "untracked files change nothing" "$work/repo" "info{\"1.2.3\", \"$head\", false, \"2001-02-03\"}"
echo two >"$work/repo/file"
check "changed tracked file" "$work/repo" "info{\"1.2.3\", \"$head\", true, \"2001-02-03\"}"

# git archive substitutes the commit into cmake/commit.txt.
mkdir "$work/archived"
git -C "$work/repo" archive HEAD | tar -x -C "$work/archived"
check "git archive" "$work/archived" "info{\"1.2.3\", \"$head\", false, \"2001-02-03\"}"

# A tarball made otherwise keeps the placeholder: no commit.
mkdir "$work/plain"
cp -r "$work/repo/cmake" "$work/plain/"
check "plain tarball" "$work/plain" 'info{"1.2.3", "", false, ""}'

# Unpacked inside another checkout: not that checkout's commit.
cp -r "$work/plain" "$work/repo/vendor"
check "tarball inside a checkout" "$work/repo/vendor" 'info{"1.2.3", "", false, ""}'

# The same commit writes nothing new: a build at it relinks nothing.
info "$work/repo" >/dev/null
before=$(stat -c %Y.%i "$work/out.cpp")
sleep 1
info "$work/repo" >/dev/null
if [ "$(stat -c %Y.%i "$work/out.cpp")" != "$before" ]; then
  echo "FAILED: an unchanged build info was written again" >&2
  failures=$((failures + 1))
fi
exit $((failures != 0))
