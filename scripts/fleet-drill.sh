#!/usr/bin/env bash
# fleet-drill.sh [DOWNLOADS]: three qpk serve instances behind HAProxy
# (option httpchk on /healthz), on loopback, under a steady load of verified
# downloads (DOWNLOADS in all, default 300, two clients at once) while the
# operator's routine runs: a rolling reload with a new package, a rolling
# restart, a key rotation, and a kill -9 mid-download that the client resumes
# with curl -C - on another instance serving the same file. Every download
# must be one of the two versions, stamped, byte for byte; the script says
# how many there were and exits 1 on the first one that is not. Not run by
# CI: it takes a minute or two and needs haproxy. Everything lives in a
# folder under /dev/shm, removed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
downloads=${1:-300}
scripts/install-deps.sh haproxy >/dev/null
qpk=${QPK:-$root/build/native/tools/qpk/qpk}
win32=${QPK_WIN32_BUILD:-$root/build/win32}
work=$(mktemp -d /dev/shm/qpk-fleet-drill.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -9 "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work"
echo "load average at the start: $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) cores)"

# Two versions of a signed package, 24 MiB: larger than what the kernel buffers
# hold, so that the kill -9 cuts a download.
openssl req -x509 -nodes -days 30 -subj '/CN=Fleet Drill' -newkey rsa:2048 -keyout sign.pem -out cert.pem 2>/dev/null
for version in 1 2; do
  cp "$win32/tests/tools/probe.exe" payload.exe
  truncate -s 24M payload.exe
  printf 'version %s' "$version" | dd of=payload.exe bs=1 seek=$((20 << 20)) conv=notrunc status=none
  "$qpk" build --launcher "$win32/launcher/launcher.exe" --payload payload.exe -o built.exe 2>/dev/null
  osslsigncode sign -certs cert.pem -key sign.pem -in built.exe -out "v$version.exe" >/dev/null
done
rm -f payload.exe built.exe
mkdir keys
openssl rand -hex 32 >keys/a
openssl rand -hex 32 >keys/b
printf '{"ResellerId":"42"}' >params.json
for version in 1 2; do "$qpk" stamp "v$version.exe" -o "expected-v$version.exe" --params params.json; done

# A free port on loopback from $1.
free_port() {
  local port
  for port in $(seq "$1" $(($1 + 500))); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || { echo "$port"; return; }
  done
  echo "no free port from $1" >&2
  exit 1
}

# Instance i: its own copy of the package, configuration, logs.
declare -A port admin pid
keys_json='{"a": "keys/a"}'
write_config() {
  cat >"i$1/serve.json" <<JSON
{"listen": "127.0.0.1:${port[$1]}", "adminListen": "127.0.0.1:${admin[$1]}",
 "hmacKeys": $keys_json, "packages": {"setup": "setup.exe"},
 "accessLog": "$work/i$1/access.log", "timeout": 10, "drainTimeout": 20}
JSON
  sed -i "s|\"keys/|\"$work/keys/|g" "i$1/serve.json"
}
start() {
  "$qpk" serve --config "i$1/serve.json" >>"i$1/out.log" 2>>"i$1/err.log" &
  pid[$1]=$!
  pids+=("${pid[$1]}")
  for _ in $(seq 100); do
    curl -sf "http://127.0.0.1:${admin[$1]}/healthz" >/dev/null && return
    sleep 0.1
  done
  echo "instance $1 did not start:" >&2
  cat "i$1/err.log" >&2
  exit 1
}
# Reloads instance i and waits until it says it did.
reload() {
  local before
  before=$(grep -c 'reloaded in' "i$1/err.log" || true)
  kill -HUP "${pid[$1]}"
  for _ in $(seq 200); do
    [ "$(grep -c 'reloaded in' "i$1/err.log" || true)" -gt "$before" ] && return
    sleep 0.1
  done
  echo "instance $1 did not reload:" >&2
  tail -3 "i$1/err.log" >&2
  exit 1
}
next=18300
for i in 1 2 3; do
  mkdir "i$i"
  cp v1.exe "i$i/setup.exe"
  port[$i]=$(free_port $next)
  admin[$i]=$(free_port $((port[$i] + 1)))
  next=$((admin[$i] + 1))
  write_config "$i"
  start "$i"
done

front=$(free_port $next)
cat >haproxy.cfg <<CFG
global
  maxconn 512
defaults
  mode http
  timeout connect 2s
  timeout client 30s
  timeout server 30s
  retries 2
  option redispatch
backend qpk
  option httpchk GET /healthz
  balance roundrobin
  server i1 127.0.0.1:${port[1]} check port ${admin[1]} inter 200ms fall 2 rise 2
  server i2 127.0.0.1:${port[2]} check port ${admin[2]} inter 200ms fall 2 rise 2
  server i3 127.0.0.1:${port[3]} check port ${admin[3]} inter 200ms fall 2 rise 2
frontend downloads
  bind 127.0.0.1:$front
  default_backend qpk
CFG
haproxy -f haproxy.cfg -db >haproxy.log 2>&1 &
pids+=($!)
sleep 1

# The load: two clients, downloads/2 each, every download compared with both
# versions. A download cut by the kill -9 is resumed (curl -C -) through the
# balancer, as a client would; every instance serves the same file by then.
kid=a
printf a >kid
client() {
  local n=0 failed=0
  while [ "$n" -lt "$2" ]; do
    n=$((n + 1))
    local link
    link=$("$qpk" link setup --hmac-key-file "keys/$(cat kid)" --key-id "$(cat kid)" --params params.json \
      --base "http://127.0.0.1:$front")
    local tries=0
    rm -f "got-$1"
    until curl -sf -C - -o "got-$1" "$link" || [ "$tries" -ge 2 ]; do
      tries=$((tries + 1))
      echo "client $1: download $n cut, resumed" >&2
    done
    if ! cmp -s "got-$1" expected-v1.exe && ! cmp -s "got-$1" expected-v2.exe; then
      failed=$((failed + 1))
      echo "client $1: download $n failed or matches neither version" >&2
    fi
  done
  echo "$2 $failed" >"client-$1.result"
}
client 1 $((downloads / 2)) &
load1=$!
client 2 $((downloads - downloads / 2)) &
load2=$!

echo "rolling reload with version 2"
for i in 1 2 3; do
  cp v2.exe "i$i/setup.exe.new"
  mv "i$i/setup.exe.new" "i$i/setup.exe"
  reload "$i"
  sleep 1
done

echo "rolling restart"
for i in 1 2 3; do
  kill -TERM "${pid[$i]}"
  wait "${pid[$i]}" || { echo "instance $i did not stop cleanly" >&2; exit 1; }
  start "$i"
  sleep 1
done

echo "key rotation"
keys_json='{"a": "keys/a", "b": "keys/b"}'
for i in 1 2 3; do write_config "$i"; reload "$i"; done
printf b >kid
sleep 1
keys_json='{"b": "keys/b"}'
for i in 1 2 3; do write_config "$i"; reload "$i"; done

echo "kill -9 mid-download, resumed on another instance"
link1=$("$qpk" link setup --hmac-key-file keys/b --key-id b --params params.json --base "http://127.0.0.1:${port[1]}")
curl -s --limit-rate 200k -o resumed.exe "$link1" &
slow=$!
sleep 2
kill -9 "${pid[1]}"
wait "$slow" || true
got=$(stat -c %s resumed.exe)
link2=$("$qpk" link setup --hmac-key-file keys/b --key-id b --params params.json --base "http://127.0.0.1:${port[2]}")
curl -sf -C - -o resumed.exe "$link2"
cmp resumed.exe expected-v2.exe || { echo "the resumed download matches no version" >&2; exit 1; }
echo "  cut after $got bytes, resumed to $(stat -c %s resumed.exe)"
start 1

wait "$load1" "$load2"
read -r n1 f1 <client-1.result
read -r n2 f2 <client-2.result
echo "downloads: $((n1 + n2)), failed or corrupt: $((f1 + f2))"
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
[ $((f1 + f2)) -eq 0 ]
