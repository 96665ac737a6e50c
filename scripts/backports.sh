#!/usr/bin/env bash
# backports.sh PACKAGE MINIMUM DIR [CONTEXT]
# Downloads the Debian package PACKAGE, version MINIMUM or newer, from the
# backports suite of the Debian archive that apt's sources already use, into
# DIR, and prints the .deb's path. apt reads that suite with lists and a cache
# of its own under /var/lib/qpk/backports: the system's apt sources stay as
# they are. Fails with one "error:" line (CONTEXT, if given, goes in front of
# its reason) naming what is missing.
set -euo pipefail

package=$1
minimum=$2
dir=$3
context=${4:-}
state=/var/lib/qpk/backports

fail() {
  echo "error: $context$*" >&2
  exit 1
}

sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo

# The Debian archive that apt's sources use for this release, e.g. http://host/debian/.
debian_archive() {
  apt-get indextargets --format '$(REPO_URI) $(RELEASE) $(ORIGIN) $(TARGET_OF)' 2>/dev/null |
    awk -v c="$1" '$2 == c && $3 == "Debian" && $4 == "deb" { print $1; exit }' || true
}

codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
[ -n "$codename" ] || fail "/etc/os-release names no Debian release to take $package from"
archive=$(debian_archive "$codename")
if [ -z "$archive" ]; then
  $sudo apt-get update -q >/dev/null 2>&1 || true
  archive=$(debian_archive "$codename")
fi
[ -n "$archive" ] || fail "apt's sources name no Debian archive for $codename to take $package from"
arch=$(dpkg --print-architecture)

$sudo mkdir -p "$state/lists/partial" "$state/cache/archives/partial" "$dir"
$sudo tee "$state/backports.sources" >/dev/null <<SOURCES
Types: deb
URIs: $archive
Suites: $codename-backports
Components: main
Architectures: $arch
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SOURCES
apt=(-o "Dir::Etc::sourcelist=$state/backports.sources" -o Dir::Etc::sourceparts=-
     -o "Dir::State::Lists=$state/lists" -o "Dir::Cache=$state/cache" -o APT::Get::List-Cleanup=0)
$sudo apt-get "${apt[@]}" update -q >"$state/apt.log" 2>&1 ||
  fail "$codename-backports of $archive cannot be read (see $state/apt.log)"
version=$(apt-cache "${apt[@]}" policy "$package" 2>/dev/null | awk '/Candidate:/ { print $2 }')
[ -n "$version" ] && [ "$version" != "(none)" ] || fail "$codename-backports of $archive has no $package"
dpkg --compare-versions "${version#*:}" ge "$minimum" ||
  fail "$codename-backports has $package $version; $minimum or newer is needed"

(cd "$dir" && $sudo rm -f "./${package}_"*.deb && $sudo apt-get "${apt[@]}" download -q "$package=$version" >>"$state/apt.log" 2>&1) ||
  fail "$package $version could not be downloaded (see $state/apt.log)"
ls "$dir/${package}_"*.deb
