#!/usr/bin/env bash
# piuparts-check.sh NEW.deb PREVIOUS.deb: piuparts on the Debian package, in a
# Debian 12 chroot: install and purge NEW.deb, then install PREVIOUS.deb from a
# local repository, upgrade it to NEW.deb and purge, each time checking that
# the maintainer scripts run and nothing is left behind. The base chroot is
# cached in /var/cache/qpk-nspawn (made by debootstrap on the first run, from
# Debian's archive, which also gives the dependencies). Run as root.
set -euo pipefail
cd "$(dirname "$0")/.."
new=$(realpath "$1")
previous=$(realpath "$2")
cache=${QPK_NSPAWN_CACHE:-/var/cache/qpk-nspawn}
start=$SECONDS
scripts/install-deps.sh piuparts debootstrap >/dev/null
mkdir -p "$cache"
base=$cache/piuparts-bookworm.tar.gz
if [ -s "$base" ]; then chroot_option=(-b "$base"); else chroot_option=(-s "$base"); fi

# The previous version as an archive of its own, for piuparts' upgrade test.
repo=$(mktemp -d /var/tmp/qpk-piuparts.XXXXXX)
log=$(mktemp /var/tmp/qpk-piuparts-log.XXXXXX)
trap 'rm -rf "$repo" "$log"' EXIT
cp "$previous" "$repo/"
(cd "$repo" && dpkg-scanpackages --multiversion . /dev/null 2>/dev/null >Packages)
chmod -R a+rX "$repo"

status=0
piuparts -d bookworm -m http://deb.debian.org/debian "${chroot_option[@]}" \
  --bindmount="$repo" --extra-repo="deb [trusted=yes] file://$repo ./" \
  --warn-on-leftovers-after-purge "$new" >"$log" 2>&1 || status=$?
grep -E 'INFO: (PASS|FAIL)|ERROR' "$log" || true
if [ $status -ne 0 ]; then
  tail -60 "$log" >&2
  echo "piuparts FAILED after $((SECONDS - start)) s" >&2
  exit 1
fi
grep -q "PASS: Installation, upgrade and purging test" "$log" &&
  grep -q "Unpacking qpk ($(dpkg-deb -f "$new" Version)) over ($(dpkg-deb -f "$previous" Version))" "$log" ||
  { tail -40 "$log" >&2; echo "piuparts ran no upgrade from the previous version" >&2; exit 1; }
grep -o "Unpacking qpk ([^)]*) over ([^)]*)" "$log" | sort -u
echo "piuparts passed (install and purge; upgrade from $(dpkg-deb -f "$previous" Version)) after $((SECONDS - start)) s"
