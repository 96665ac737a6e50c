#!/usr/bin/env bash
# package-reproducible.sh DEB: builds the Debian package again from the commit
# checked out here, unpacked by `git archive` into a fresh folder elsewhere
# (other paths, no git: the commit comes from the archive), and compares the
# bytes with DEB, built from this tree. Only the launcher, the tool and what
# the package holds are built there, not the tests.
set -euo pipefail
deb=$(realpath "$1")
root=$(cd "$(dirname "$0")/.." && pwd)
start=$SECONDS
if [ -n "$(git -C "$root" status --porcelain --untracked-files=no)" ]; then
  echo "package-reproducible.sh: tracked files differ from the commit: commit them first" >&2
  exit 1
fi
export SOURCE_DATE_EPOCH
SOURCE_DATE_EPOCH=$(git -C "$root" log -1 --format=%ct)
again=$(mktemp -d /tmp/qpk-package-again.XXXXXX)
trap 'rm -rf "$again"' EXIT
mkdir "$again/src"
git -C "$root" archive HEAD | tar -x -C "$again/src"
log=$again/build.log
{
  cmake -S "$again/src" -B "$again/win32" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$again/src/cmake/mingw-i686.cmake" \
    -DCMAKE_BUILD_TYPE=Release
  # The end-to-end tests, configured though not built, want the win32 test programs.
  cmake --build "$again/win32" --target launcher probe spawn message
  cmake -S "$again/src" -B "$again/native" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQPK_WIN32_BUILD="$again/win32" \
    -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON
  cmake --build "$again/native" --target qpk qpk_docs_files qpk_changelog
} >"$log" 2>&1 || { cat "$log" >&2; exit 1; }
second=$("$again/src/scripts/package.sh" "$again/native" "$again/package")
if cmp "$deb" "$second"; then
  echo "the package built again in another folder is byte-identical: $(sha256sum "$deb" | cut -d' ' -f1)" \
       "($((SECONDS - start)) s)"
else
  echo "the package built again differs from $deb; what differs:" >&2
  command -v diffoscope >/dev/null && diffoscope "$deb" "$second" >&2 || true
  exit 1
fi
