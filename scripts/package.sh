#!/usr/bin/env bash
# package.sh NATIVE_BUILD OUTDIR: the Debian package of a built native tree
# (configured with QPK_WIN32_BUILD), made by CPack into OUTDIR. File times in
# it are the commit's time (SOURCE_DATE_EPOCH, unless set already: from git,
# else from the newest changelog entry), so the same commit gives the same
# bytes. Prints the package's path.
set -euo pipefail
build=$1
out=$2
root=$(cd "$(dirname "$0")/.." && pwd)
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  # Only a checkout whose top is this tree tells this tree's commit.
  if [ "$(git -C "$root" rev-parse --show-toplevel 2>/dev/null)" = "$root" ]; then
    SOURCE_DATE_EPOCH=$(git -C "$root" log -1 --format=%ct)
  else
    SOURCE_DATE_EPOCH=$(dpkg-parsechangelog -l "$root/packaging/changelog" -S Timestamp)
  fi
fi
export SOURCE_DATE_EPOCH
rm -rf "$out"
mkdir -p "$out"
cpack --config "$build/CPackConfig.cmake" -B "$out" >"$out/cpack.log" 2>&1 || { cat "$out/cpack.log" >&2; exit 1; }
rm -rf "$out/_CPack_Packages"
deb=$(ls "$out"/*.deb)
echo "$deb"
