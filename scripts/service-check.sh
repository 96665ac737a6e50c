#!/usr/bin/env bash
# service-check.sh NEW.deb [PREVIOUS.deb]: the service qpk-serve@ under a real
# systemd, as an operator runs it from the manual pages. Boots a Debian 12
# (debootstrapped once into /var/cache/qpk-nspawn, then copied per run) with
# `systemd-nspawn -b` on a network of its own, and in it:
#   - installs PREVIOUS.deb (when given) and starts an instance, then upgrades
#     to NEW.deb: the instance runs the new binary afterwards;
#   - sets up the example configuration and a key only root and the group
#     qpk-serve read; starts, downloads, reloads; a refused reload (a key that
#     is gone) is reported failed and the server serves on; a server killed
#     with SIGKILL is started again; a start that fails (a key of root's
#     alone) is reported failed, with its reason in the journal;
#   - upgrades again (NEW.deb repacked with a higher version) during a slow
#     download: the download completes (the stop drains), the server runs the
#     new binary;
#   - purges: no process, unit, link or log is left.
# Run as root. Prints each step and the time it took. The tree in the cache is
# the base system with qpk's run-time libraries; the archive is reached only
# to make it.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
new=$(realpath "$1")
previous=${2:+$(realpath "$2")}
cache=${QPK_NSPAWN_CACHE:-/var/cache/qpk-nspawn}
start=$SECONDS
step() { printf '== service: %s (%d s)\n' "$*" $((SECONDS - start)); }
fail() { echo "service check FAILED: $*" >&2; exit 1; }

scripts/install-deps.sh debootstrap systemd-container >/dev/null
base=$cache/bookworm
if [ ! -x "$base/lib/systemd/systemd" ]; then
  step "debootstrap bookworm into $base"
  rm -rf "$base.new"
  mkdir -p "$cache"
  debootstrap --variant=minbase --include=systemd,systemd-sysv,dbus,curl,openssl,adduser,ca-certificates \
    bookworm "$base.new" http://deb.debian.org/debian >"$cache/debootstrap.log" 2>&1 ||
    { tail "$cache/debootstrap.log"; fail "debootstrap"; }
  mv "$base.new" "$base"
fi
# The libraries qpk links, so that the packages install without the network.
libraries=$(dpkg-deb -f "$new" Depends | tr ',' '\n' | sed -e 's/(.*//' -e 's/ //g' | grep -v '^$')
if ! chroot "$base" dpkg-query -W $libraries >/dev/null 2>&1; then
  step "installing into the cached tree: $(echo $libraries)"
  mount --bind /proc "$base/proc"
  status=0
  chroot "$base" sh -c "apt-get update -q && DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends $(echo $libraries)" \
    >"$cache/apt.log" 2>&1 || status=$?
  umount "$base/proc"
  [ $status -eq 0 ] || { tail "$cache/apt.log"; fail "apt-get in the cached tree"; }
fi

work=$(mktemp -d /var/tmp/qpk-service-check.XXXXXX)
machine=
cleanup() {
  if [ -n "$machine" ] && kill -0 "$machine" 2>/dev/null; then
    kill -TERM "$machine" 2>/dev/null || true
    for _ in $(seq 100); do kill -0 "$machine" 2>/dev/null || break; sleep 0.2; done
    kill -KILL "$machine" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
step "copying the tree"
cp -a "$base" "$work/root"
tree=$work/root

# What the check brings in: the packages, and a signed package to serve.
mkdir -p "$tree/check"
cp "$new" "$tree/check/new.deb"
[ -z "$previous" ] || cp "$previous" "$tree/check/previous.deb"
# The same package with a higher version: the second upgrade.
dpkg-deb -R "$new" "$work/newer"
version=$(dpkg-deb -f "$new" Version)
sed -i "s/^Version: .*/Version: $version+check1/" "$work/newer/DEBIAN/control"
dpkg-deb -b --root-owner-group "$work/newer" "$tree/check/newer.deb" >/dev/null
dpkg-deb -x "$new" "$work/unpacked"
"$root/tests/e2e/make-keys.sh" "$work/keys"
# The installer is 48 MB (an image with data behind it), so that a slow
# download is still open at the server when a stop comes: more than the
# sockets' buffers hold.
head -c 48000000 /dev/urandom | cat "$work/unpacked/usr/share/qpk/launcher.exe" - >"$work/unsigned.exe"
osslsigncode sign -certs "$work/keys/cert.pem" -key "$work/keys/key.pem" -in "$work/unsigned.exe" \
  -out "$work/installer.exe" >/dev/null
"$work/unpacked/usr/bin/qpk" build --launcher "$work/unpacked/usr/share/qpk/launcher.exe" --payload "$work/installer.exe" \
  -o "$work/package.exe" --pad 2>/dev/null
osslsigncode sign -certs "$work/keys/cert.pem" -key "$work/keys/key.pem" -in "$work/package.exe" \
  -out "$tree/check/setup-signed.exe" >/dev/null
# A picture and an icon: the server serves their bytes as given.
head -c 4096 /dev/urandom >"$tree/check/spring.bmp"
head -c 1024 /dev/urandom >"$tree/check/blue.ico"
cp "$work/keys/cert.pem" "$tree/check/cert.pem"

step "booting it (systemd-nspawn -b)"
systemd-nspawn -q -D "$tree" -b --keep-unit --register=no --private-network -M qpk-check \
  >"$work/console" 2>&1 </dev/null &
machine=$!
leader=
for _ in $(seq 100); do
  leader=$(cat /proc/"$machine"/task/*/children 2>/dev/null | awk '{ print $1 }' | head -1)
  [ -n "$leader" ] && [ "$(readlink /proc/"$leader"/exe 2>/dev/null)" = /usr/lib/systemd/systemd ] && break
  sleep 0.1
done
[ -n "$leader" ] || { cat "$work/console"; fail "the container did not start"; }
# A command in the container, as root there.
inside() {
  nsenter -t "$leader" -m -u -i -n -p -- env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 sh -c "$1"
}
for _ in $(seq 300); do
  state=$(inside 'systemctl is-system-running' 2>/dev/null || true)
  case $state in running | degraded) break ;; esac
  sleep 0.2
done
[ "$state" = running ] || { inside 'systemctl --failed --no-pager' || true; fail "the container's system is $state"; }
step "booted: $(inside 'systemctl --version | head -1')"

# The configuration as the manual page qpk-serve(1) sets it up.
setup='
  mkdir -p /srv/qpk
  cp /check/setup-signed.exe /check/spring.bmp /check/blue.ico /srv/qpk/
  cp /usr/share/doc/qpk/examples/serve.json /etc/qpk/serve/main.json
  install -d -o root -g qpk-serve -m 0750 /etc/qpk/serve/keys
  (umask 027; openssl rand -hex 32 >/etc/qpk/serve/keys/2025a)
  chgrp qpk-serve /etc/qpk/serve/keys/2025a
'
# A download through a link the installed qpk mints, checked; $1: curl's options.
download='
  link=$(qpk link setup --hmac-key-file /etc/qpk/serve/keys/2025a --key-id 2025a --params-text eyJpZCI6NDJ9 \
         --picture spring --icon blue --base http://127.0.0.1:8081)
  curl -sSf $1 -o /tmp/download.exe "$link" && qpk verify /tmp/download.exe --ca /check/cert.pem >/dev/null
'
main_pid() { inside 'systemctl show -p MainPID --value qpk-serve@main'; }
running_binary() { inside "readlink /proc/$(main_pid)/exe"; }

if [ -n "$previous" ]; then
  step "installing the previous version $(dpkg-deb -f "$previous" Version)"
  inside 'DEBIAN_FRONTEND=noninteractive apt-get install -y -q /check/previous.deb' >"$work/apt-previous" 2>&1 ||
    { cat "$work/apt-previous"; fail "installing the previous version"; }
  # Its unit runs as a dynamic user: the key is readable by everyone there.
  inside 'mkdir -p /etc/qpk/serve/keys /srv/qpk; cp /check/setup-signed.exe /check/spring.bmp /check/blue.ico /srv/qpk/
          cp /usr/share/doc/qpk/examples/serve.json /etc/qpk/serve/main.json
          openssl rand -hex 32 >/etc/qpk/serve/keys/2025a; chmod 0644 /etc/qpk/serve/keys/2025a
          systemctl enable --now qpk-serve@main 2>/dev/null' || fail "starting the previous version"
  sleep 1
  before=$(main_pid)
  step "upgrading to $version while it runs (pid $before)"
  inside 'DEBIAN_FRONTEND=noninteractive apt-get install -y -q /check/new.deb' >"$work/apt-new" 2>&1 ||
    { cat "$work/apt-new"; fail "the upgrade"; }
  after=$(main_pid)
  [ "$after" != 0 ] && [ "$after" != "$before" ] || fail "the instance was not restarted by the upgrade ($before, $after)"
  [ "$(running_binary)" = /usr/bin/qpk ] || fail "after the upgrade it runs $(running_binary)"
  owner=$(inside "stat -c %U /proc/$after")
  [ "$owner" = qpk-serve ] || fail "after the upgrade it runs as $owner, not qpk-serve"
  echo "restarted by the upgrade: pid $before -> $after, /usr/bin/qpk, user qpk-serve"
  inside 'systemctl disable --now qpk-serve@main 2>/dev/null; rm -rf /etc/qpk/serve/keys /etc/qpk/serve/main.json'
else
  step "installing $version"
  inside 'DEBIAN_FRONTEND=noninteractive apt-get install -y -q /check/new.deb' >"$work/apt-new" 2>&1 ||
    { cat "$work/apt-new"; fail "installing"; }
fi

step "setting up the example with a secret key, and starting"
inside "$setup" || fail "the setup as documented"
inside 'stat -c "%A %U:%G %n" /etc/qpk/serve/keys /etc/qpk/serve/keys/2025a'
inside 'su -s /bin/sh nobody -c "cat /etc/qpk/serve/keys/2025a" 2>/dev/null' && fail "another user reads the key"
echo "another user cannot read the key"
inside 'systemctl enable --now qpk-serve@main' 2>&1 || { inside 'journalctl -u qpk-serve@main --no-pager | tail'; fail "systemctl enable --now"; }
inside 'systemctl is-active qpk-serve@main' >/dev/null || fail "not active after the start"

step "downloading"
inside "set -- ''; $download" || fail "the download"
inside 'curl -sSf http://127.0.0.1:9181/healthz' | grep -qx ok || fail "/healthz"
echo "downloaded and verified"

step "journal: one line each, without a time of its own"
# This start's lines only.
journal=$(inside 'journalctl _SYSTEMD_INVOCATION_ID=$(systemctl show -p InvocationID --value qpk-serve@main) -o cat --no-pager')
printf '%s\n' "$journal" | grep -c 'listening on 127.0.0.1:8081' | grep -qx 1 ||
  { echo "$journal"; fail "\"listening on\" not exactly once"; }
! printf '%s\n' "$journal" | grep -q '^[0-9]\{4\}-[0-9][0-9]-[0-9][0-9]T' || { echo "$journal"; fail "a line carries a time of its own"; }
printf '%s\n' "$journal" | grep -q '^qpk serve: listening' || { echo "$journal"; fail "the lines are not bare"; }
printf '%s\n' "$journal"

step "reloading"
inside 'systemctl reload qpk-serve@main' || fail "systemctl reload"
inside "set -- ''; $download" || fail "a download after the reload"
inside 'mv /etc/qpk/serve/keys/2025a /etc/qpk/serve/keys/2025a.away'
status=0
inside 'systemctl reload qpk-serve@main' 2>"$work/refused" || status=$?
[ $status -ne 0 ] || fail "a reload the server refused was reported done"
inside 'systemctl is-active qpk-serve@main' >/dev/null || fail "the refused reload stopped the service"
inside 'journalctl -u qpk-serve@main -p err -o cat --no-pager' | grep 'reload failed' | tail -1 |
  grep -q 'No such file or directory' || { inside 'journalctl -u qpk-serve@main --no-pager | tail'; fail "the refusal is not in the journal at priority err with its reason"; }
inside 'mv /etc/qpk/serve/keys/2025a.away /etc/qpk/serve/keys/2025a'
inside "set -- ''; $download" || fail "a download after the refused reload"
echo "a refused reload: systemctl reload exited $status; the journal at priority err:" \
  "$(inside 'journalctl -u qpk-serve@main -p err -o cat --no-pager' | grep '^qpk serve:' | tail -1)"

step "killed, it comes back"
before=$(main_pid)
inside "kill -KILL $before"
for _ in $(seq 100); do
  after=$(main_pid)
  [ "$after" != 0 ] && [ "$after" != "$before" ] && inside 'systemctl is-active qpk-serve@main' >/dev/null && break
  sleep 0.2
done
[ "$after" != 0 ] && [ "$after" != "$before" ] || fail "the server killed with SIGKILL was not started again"
inside "set -- ''; $download" || fail "a download after the restart"
echo "SIGKILL: started again (pid $before -> $after) and serving"

step "a start that fails"
# A key of root's alone (mode 0600): the service's user cannot read it.
inside 'cp /etc/qpk/serve/main.json /etc/qpk/serve/broken.json; sed -i "s|keys/2025a|keys/root-only|" /etc/qpk/serve/broken.json
        (umask 077; openssl rand -hex 32 >/etc/qpk/serve/keys/root-only)'
status=0
inside 'systemctl start qpk-serve@broken' 2>/dev/null || status=$?
[ $status -ne 0 ] || fail "systemctl start of a server that cannot start exited 0"
inside 'journalctl -u qpk-serve@broken -p err -o cat --no-pager' | grep -q '^qpk serve: cannot open .*root-only: Permission denied' ||
  fail "the failed start's reason is not in the journal at priority err"
inside 'systemctl stop qpk-serve@broken; rm /etc/qpk/serve/broken.json /etc/qpk/serve/keys/root-only'
echo "systemctl start exited $status; the journal at priority err:" \
  "$(inside 'journalctl -u qpk-serve@broken -p err -o cat --no-pager' | grep '^qpk serve:' | tail -1)"

echo "systemd-analyze security: $(inside 'systemd-analyze security --no-pager qpk-serve@main.service' | tail -1)"

step "upgrading during a slow download"
before=$(main_pid)
inside "set -- '--limit-rate 4M'; $download" >"$work/slow" 2>&1 &
slow=$!
sleep 2
inside 'DEBIAN_FRONTEND=noninteractive apt-get install -y -q /check/newer.deb' >"$work/apt-newer" 2>&1 ||
  { cat "$work/apt-newer"; fail "the upgrade"; }
wait "$slow" || { cat "$work/slow"; fail "the download in flight during the upgrade did not complete"; }
after=$(main_pid)
[ "$after" != 0 ] && [ "$after" != "$before" ] || fail "the instance was not restarted ($before, $after)"
[ "$(running_binary)" = /usr/bin/qpk ] || fail "after the upgrade it runs $(running_binary)"
inside 'journalctl -u qpk-serve@main -o cat --no-pager' | grep -q 'SIGTERM: stopping, 1 connections open' ||
  { inside 'journalctl -u qpk-serve@main -o cat --no-pager | tail -20'; cat "$work/apt-newer"; fail "the upgrade's stop did not drain the download"; }
inside "set -- ''; $download" || fail "a download after the upgrade"
echo "the download in flight completed and verified; pid $before -> $after, running /usr/bin/qpk"

step "purging"
inside 'DEBIAN_FRONTEND=noninteractive apt-get purge -y -q qpk' >"$work/apt-purge" 2>&1 ||
  { cat "$work/apt-purge"; fail "the purge"; }
inside 'for p in /proc/[0-9]*; do readlink $p/exe; done 2>/dev/null' | grep qpk && fail "a qpk process is left"
inside 'systemctl list-units --all --no-legend "qpk-serve@*"' | grep . && fail "a unit is left"
inside 'ls /etc/systemd/system/*.wants/ | grep qpk' && fail "an enable link is left"
for path in /var/log/qpk-serve /run/qpk-serve-main /usr/bin/qpk /usr/lib/systemd/system/qpk-serve@.service; do
  inside "test ! -e $path" || fail "$path is left"
done
echo "nothing runs, no unit, link or log is left; the operator's own files stay: $(inside 'find /etc/qpk | tr "\n" " "')"
step "passed"
