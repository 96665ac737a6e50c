#!/usr/bin/env bash
# package-check.sh [DEB]: the Debian package as a user gets it. Builds it
# (./dev.sh package) unless DEB names it, runs lintian on it, installs it with dpkg, and with the
# installed tool and launcher image builds, signs (a throwaway key), stamps and
# verifies a package; serves it with the example configuration (ports chosen at
# run time), downloads, verifies, reloads and stops the server; checks the
# manual pages, the completion and the service
# unit (systemd-analyze verify); then purges it and checks that the system's
# files are exactly those it had before; last, when it built the package,
# builds it again in another folder and compares the bytes
# (scripts/package-reproducible.sh; the tracked files must be those of the
# commit; CI runs that check on its own). Run as root, on a machine where the
# package may be installed and removed.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
start=$SECONDS
step() { printf '== package: %s\n' "$*"; }
fail() { echo "package check FAILED: $*" >&2; exit 1; }

work=$(mktemp -d /tmp/qpk-package-check.XXXXXX)
trap 'rm -rf "$work"' EXIT
# Everything the check runs keeps its temporary files in its own folder: the
# manual-page index that dpkg's trigger rebuilds leaves one behind otherwise.
mkdir "$work/tmp"
export TMPDIR=$work/tmp

if [ $# -gt 0 ]; then
  deb=$(realpath "$1")
  again=false
else
  deb=$(./dev.sh package | tail -1)
  again=true
fi
step "$deb: $(stat -c %s "$deb") bytes, after $((SECONDS - start)) s"
dpkg-deb -I "$deb" | sed -n 's/^ Depends: /depends on: /p'

step lintian
status=0
lintian --fail-on error,warning --display-level ">=info" "$deb" >"$work/lintian" 2>&1 || status=$?
grep -v 'with root privileges' "$work/lintian" || true
[ $status -eq 0 ] || fail "lintian"
echo "lintian: no error, no warning"

# The system's files, without what changes by itself or belongs to the run;
# /usr, /etc, /var, /opt and /srv are named too, for a system that mounts one
# of them on a file system of its own.
snapshot() {
  local roots=(/) dir
  for dir in /usr /etc /var /opt /srv; do [ -d "$dir" ] && roots+=("$dir"); done
  find "${roots[@]}" -xdev \( -path /proc -o -path /sys -o -path /dev -o -path /run -o -path /tmp -o -path /var/tmp \
    -o -path /var/cache -o -path /var/log -o -path /var/lib/apt -o -path /root -o -path /home -o -path /work \
    -o -path "$root" \) -prune -o -print | sort -u
}
if dpkg-query -W -f='${Status}' qpk 2>/dev/null | grep -q "ok installed"; then
  step "purging the qpk installed before this check"
  dpkg --purge qpk >/dev/null
fi
snapshot >"$work/before"
# The package's own paths that are not on the system yet: each must be gone
# again after the purge, wherever it lies and whatever the snapshot leaves out.
dpkg-deb --fsys-tarfile "$deb" | tar -t | sed -e 's|^\./|/|' -e 's|/$||' | grep -v '^\.\?$' |
  while read -r path; do [ -e "$path" ] || [ -L "$path" ] || echo "$path"; done >"$work/new-paths"

step "dpkg -i"
dpkg -i "$deb" >/dev/null
qpk=/usr/bin/qpk
image=/usr/share/qpk/launcher.exe
[ "$(command -v qpk)" = "$qpk" ] || fail "qpk is not /usr/bin/qpk on PATH"
"$qpk" --version | tee "$work/version"
grep -qx "launcher: $image" "$work/version" || fail "qpk --version does not name $image"
grep -qx "launcher sha256: $(sha256sum "$image" | cut -d' ' -f1)" "$work/version" || fail "the launcher's SHA-256"

step "build, sign, stamp and verify with the installed tool and launcher"
cd "$work"
"$root/tests/e2e/make-keys.sh" keys
# The payload: any signed PE file; the installed image, signed here, is one.
osslsigncode sign -certs keys/cert.pem -key keys/key.pem -in "$image" -out installer.exe >/dev/null
"$qpk" build --payload installer.exe -o package.exe --pad 2>build.err
cat build.err
grep -qx "qpk build: launcher image $image" build.err || fail "qpk build did not take $image"
! grep -q warning build.err || fail "qpk build warned about a signed payload"
osslsigncode sign -certs keys/cert.pem -key keys/key.pem -in package.exe -out signed.exe >/dev/null
printf '{"id":42}' >params.json
"$qpk" stamp signed.exe -o stamped.exe --params params.json
"$qpk" verify stamped.exe --ca keys/cert.pem
"$qpk" inspect stamped.exe >/dev/null
"$qpk" extract stamped.exe --payload payload.exe --params params.out
cmp payload.exe installer.exe && cmp params.out params.json || fail "extract gave other bytes"

step "qpk serve with the example configuration, on loopback"
# The example as installed, its files here and its ports chosen at run time.
mkdir -p serve/keys srv log
openssl rand -hex 32 >serve/keys/2025a
cp signed.exe srv/setup-signed.exe
head -c 4096 /dev/urandom >srv/spring.bmp
head -c 1024 /dev/urandom >srv/blue.ico
sed -e 's|"listen": .*|"listen": ["127.0.0.1:0"],|' -e 's|"adminListen": .*|"adminListen": "127.0.0.1:0",|' \
    -e "s|/srv/qpk/|$work/srv/|g" -e "s|/var/log/qpk-serve/|$work/log/|" \
    /usr/share/doc/qpk/examples/serve.json >serve/main.json
"$qpk" serve --config serve/main.json >serve.out 2>serve.err &
server=$!
for _ in $(seq 100); do grep -q "admin listening" serve.out && break; sleep 0.1; done
port=$(sed -n 's/^qpk serve: listening on 127.0.0.1:\([0-9]*\)$/\1/p' serve.out)
admin=$(sed -n 's/^qpk serve: admin listening on 127.0.0.1:\([0-9]*\)$/\1/p' serve.out)
[ -n "$port" ] && [ -n "$admin" ] || { cat serve.out serve.err; fail "qpk serve did not start"; }
link=$("$qpk" link setup --hmac-key-file serve/keys/2025a --key-id 2025a --params params.json --picture spring \
       --icon blue --base "http://127.0.0.1:$port")
curl -sSf -o download.exe "$link" || fail "the download"
"$qpk" verify download.exe --ca keys/cert.pem >/dev/null || fail "the download does not verify"
"$qpk" extract download.exe --params download.params --picture download.bmp
cmp download.params params.json && cmp download.bmp srv/spring.bmp || fail "the download's data"
[ "$(curl -sS "http://127.0.0.1:$admin/healthz")" = ok ] || fail "/healthz"
kill -HUP "$server"
for _ in $(seq 100); do grep -q "reloaded" serve.err && break; sleep 0.1; done
grep -q "reloaded" serve.err || { cat serve.err; fail "SIGHUP did not reload"; }
kill -TERM "$server"
status=0
wait "$server" || status=$?
[ "$status" -eq 0 ] || { cat serve.err; fail "qpk serve ended with $status on SIGTERM"; }
grep -q '"status":200' log/main-access.log || fail "the access log"
echo "served, verified, reloaded and stopped; the access log holds the download"
cd "$root"

step "manual pages, completion, service unit"
man -w qpk
for command in $("$qpk" --help | awk '/^  [a-z]/ {print $1}'); do
  man -w "qpk-$command" >/dev/null || fail "no manual page qpk-$command"
  MANWIDTH=80 man "qpk-$command" 2>&1 | grep -q "^SYNOPSIS" || fail "man qpk-$command shows no synopsis"
done
echo "every command has its page: $("$qpk" --help | awk '/^  [a-z]/ {printf "qpk-%s ", $1}')"
# bash-completion loads a command's completion when it is first completed.
bash -c 'source /usr/share/bash-completion/bash_completion; _completion_loader qpk; complete -p qpk' ||
  fail "bash-completion does not load the completion of qpk"
systemd-analyze verify /usr/lib/systemd/system/qpk-serve@.service || fail "systemd-analyze verify"
echo "systemd-analyze verify: the unit holds"

step "dpkg --purge"
dpkg --purge qpk >/dev/null
! dpkg-query -W qpk >/dev/null 2>&1 || [ -z "$(dpkg-query -W -f='${Status}' qpk | grep installed)" ] ||
  fail "qpk is still known to dpkg"
snapshot >"$work/after"
if ! diff "$work/before" "$work/after" >"$work/difference"; then
  cat "$work/difference" >&2
  fail "the files of the system differ after the purge (< gone, > left)"
fi
while read -r path; do
  if [ -e "$path" ] || [ -L "$path" ]; then echo "left: $path" >&2; left=1; fi
done <"$work/new-paths"
[ -z "${left:-}" ] || fail "paths of the package are left after the purge"
echo "nothing of the package is left: $(wc -l <"$work/after") paths as before, none of its $(wc -l <"$work/new-paths") own"

if $again; then
  step "reproducible"
  scripts/package-reproducible.sh "$deb"
fi
step "passed after $((SECONDS - start)) s: $(scripts/i386-support.sh mode)"
