#!/usr/bin/env bash
# Installs what building and testing need, from Debian's packages, when it is
# missing, and makes 32-bit x86 programs (Wine's) run on this host: natively, or
# emulated when the kernel has no 32-bit mode (scripts/i386-support.sh). Quick
# when everything is there. Pass extra package names to add them.
set -euo pipefail
# CI installs everything once, its extra packages included, and says so.
[ "${QPK_DEPS_READY:-0}" = 1 ] && exit 0

# The manual pages, completion and build information of qpk, and its Debian
# package: built (dpkg-dev), checked (lintian, man-db, groff, bash-completion,
# systemd-analyze) and installed by ./dev.sh package and scripts/package-check.sh.
package_tools=(git dpkg-dev lintian man-db groff-base bash-completion systemd procps)

packages=(cmake ninja-build g++ googletest g++-mingw-w64-i686-win32 mingw-w64-tools lld
          wine wine32:i386 openssl libssl-dev nlohmann-json3-dev strace "$@")
# qpk serve: the HTTP library (headers), the metrics library, and the web server, load generator
# and client its tests and benchmark use.
packages+=(libboost-dev prometheus-cpp-dev nginx wrk curl)
# Its readiness notification and journal priorities under systemd (sd-daemon).
packages+=(libsystemd-dev)
# qpk verify's tests: objcopy and dpkg-deb unpack Debian's signed EFI binaries.
packages+=(binutils dpkg)

sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo

missing=()
for package in "${packages[@]}" "${package_tools[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
if [ ${#missing[@]} -ne 0 ]; then
  echo "Installing: ${missing[*]}" >&2
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    $sudo dpkg --add-architecture i386
  fi
  $sudo apt-get update -q >/dev/null
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}" >/dev/null
fi
# osslsigncode 2.9 or newer signs the tests' packages (nested signatures,
# timestamps from an authority of the tests' own); Debian 12 has 2.5, its
# backports 2.9.
osslsigncode_minimum=2.9
installed=$(dpkg-query -W -f='${Status} ${Version}\n' osslsigncode 2>/dev/null | awk '$3 == "installed" { print $4 }' || true)
if [ -z "$installed" ] || ! dpkg --compare-versions "$installed" ge "$osslsigncode_minimum"; then
  echo "Installing: osslsigncode $osslsigncode_minimum or newer, from backports" >&2
  deb=$("$(dirname "$0")/backports.sh" osslsigncode "$osslsigncode_minimum" /var/lib/qpk/backports/download \
    "osslsigncode ${installed:-is missing, }${installed:+is older than $osslsigncode_minimum, }and ")
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "$deb" >/dev/null
  $sudo rm -f "$deb"
fi
"$(dirname "$0")/i386-support.sh" setup
# Real signed PE files for the Authenticode tests, into build/debian-signed.
"$(dirname "$0")/fetch-signed-efi.sh"
