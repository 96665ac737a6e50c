#!/usr/bin/env bash
# bench-serve.sh [SECONDS] [ROUNDS]: qpk serve against nginx serving the same
# stamped bytes as a static file, on loopback, in the same run.
#
# Throughput: wrk with 2 threads and 64 connections for SECONDS (default 10)
# per measurement, on a 1 MiB, a 5 MiB and a 100 MiB package; the servers
# take turns, ROUNDS (default 3) times each, and the medians are reported with
# the ratio of the bytes per second (with 64 downloads of 100 MiB under way,
# few complete within a measurement, so completed requests say little there).
# Each server's CPU time per GB sent (its processes' user and system time,
# from /proc) is reported too: the throughput on a 2-core host is as much the
# client's; the CPU time is what the server was charged (on loopback, part of
# the delivery to the client included).
# A second nginx, the same in every way but its own files, is measured in
# every round too ("nginx again"): its median over nginx's tells how far two
# identical servers come apart in this run on this host (in one run two
# identical servers' medians were a tenth apart), the yardstick for reading
# qpk serve's ratio. The three take turns going first, second and third (the
# place made a difference of several percent, one way in some runs and the
# other way in others), and every second group of three rounds they go round
# the other way, so that each follows each other one as often (a server
# measured right after another closed its 64 connections); with ROUNDS a
# multiple of 6 every order comes once in each six rounds. The summary also
# counts the rounds in which each came out below nginx: a median a little
# under the target with qpk serve below nginx in half the rounds reads
# differently from one below in nearly all of them.
# Every round starts with fresh copies of the bytes the servers send of that
# size: a new file for each nginx, and for qpk serve the package touched and
# reloaded, which makes its sealed copy anew; copies are made in the order
# the servers are measured, and the time each copy takes to read in 8 KiB
# reads is printed. On a virtual machine, one copy of the same bytes took
# about 30 % longer to read than others, by where in memory it landed, and
# its server was the slower in most rounds; at 100 MiB the client's reading of
# the bytes is most of the work: with copies made once, one draw could decide
# a whole run.
# All get the same cores (qpk serve one thread per core, nginx one worker per
# core), all send with sendfile and all write an access log (to tmpfs).
#
# Planning: requests per second answered without a body (304 to If-None-Match,
# the path HEAD takes) for a link without a picture and icon and for one with
# a 20 MiB picture and a 20 MiB icon, taking turns likewise.
#
# Memory: a fresh qpk serve with that 20 MiB picture and icon configured,
# 1,000 downloads of the 100 MiB package (the largest measured) with both at once, each read at
# 64 KiB/s through a 16 KiB receive buffer (tests/serve's slow_clients), and
# the server's peak resident memory (VmHWM) once all of them have been under
# way for 10 s; the target is 64 MiB plus the pictures and icons. The sealed
# copies of the packages (shared memory, outside that figure) are summed too.
#
# QPK_BENCH_LAYOUT=attribute stamps (qpk stamp and qpk serve alike) in the
# attribute layout instead of the appended one.
#
# QPK_BENCH_BUILD=build/native measures the tool already built there instead
# of building every configuration first; the launcher comes from the win32
# build that configuration was pointed at (QPK_WIN32_BUILD), or build/win32.
#
# The machine may be shared: the load average is printed at the start and the
# end. Everything lives on tmpfs. Draws docs/serve-bench.png.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
duration=${1:-10}
rounds=${2:-3}
layout=${QPK_BENCH_LAYOUT:-appended}
scripts/install-deps.sh gnuplot-nox bc
if [ -n "${QPK_BENCH_BUILD:-}" ]; then
  native=$(cd "$QPK_BENCH_BUILD" && pwd)
  win32=$(sed -n 's/^QPK_WIN32_BUILD:PATH=//p' "$native/CMakeCache.txt")
  win32=${win32:-$root/build/win32}
else
  ./dev.sh build >/dev/null
  native=$root/build/native
  win32=$root/build/win32
fi
qpk=$native/tools/qpk/qpk
work=/dev/shm/qpk-bench-serve
host="[$(scripts/i386-support.sh mode --short)]"
rm -rf "$work"
mkdir -p "$work/www" "$work/www-again"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
echo "load average at the start: $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) cores) $host"
tests/e2e/make-keys.sh "$work/keys"

# QPK_BENCH_SIZES="1" measures some sizes only (the plot then shows those);
# the memory run takes the last one.
read -r -a sizes <<<"${QPK_BENCH_SIZES:-1 5 100}"
largest=${sizes[-1]}
# make_package SIZE_MIB OUT: launcher + padded probe installer, signed.
make_package() {
  cp "$win32/tests/tools/probe.exe" "$work/payload.exe"
  truncate -s "$1M" "$work/payload.exe"
  "$qpk" build --launcher "$win32/launcher/launcher.exe" --payload "$work/payload.exe" -o "$work/built.exe"
  osslsigncode sign -certs "$work/keys/cert.pem" -key "$work/keys/key.pem" -in "$work/built.exe" -out "$2" >/dev/null
  rm -f "$work/payload.exe" "$work/built.exe"
}
for size in "${sizes[@]}"; do make_package "$size" "$work/p$size.exe"; done
openssl rand -hex 32 >"$work/key"
printf '{"ResellerId":"42","ProductName":"Benchmark"}' >"$work/params.json"
head -c 20971520 /dev/urandom >"$work/picture.bmp"
head -c 20971520 /dev/urandom >"$work/icon.ico"

# start_serve [OPTIONS...]: starts qpk serve on all packages with an access
# log; sets serve_pid and serve_port.
start_serve() {
  : >"$work/serve.out"
  local packages=()
  for size in "${sizes[@]}"; do packages+=(--package "p$size=$work/p$size.exe"); done
  "$qpk" serve --listen 127.0.0.1:0 --hmac-key-file "$work/key" "${packages[@]}" \
    --access-log "$work/access.log" --layout "$layout" "$@" >"$work/serve.out" 2>>"$work/serve.err" &
  serve_pid=$!
  pids+=("$serve_pid")
  for _ in $(seq 100); do
    grep -q listening "$work/serve.out" 2>/dev/null && break
    sleep 0.1
  done
  serve_port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/serve.out")
  [ -n "$serve_port" ] || { cat "$work/serve.err" >&2; exit 1; }
}

stop_serve() {
  kill -TERM "$serve_pid"
  wait "$serve_pid" || true
}

# link NAME [qpk link OPTIONS...]: a link to package NAME, signed now.
link() {
  local name=$1
  shift
  "$qpk" link "$name" --hmac-key-file "$work/key" --params "$work/params.json" --base "http://127.0.0.1:$serve_port" "$@"
}

# A free port on loopback.
free_port() {
  local port
  for port in $(seq "$1" $(($1 + 200))); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || { echo "$port"; return; }
  done
  echo "no free port from $1" >&2
  exit 1
}

start_serve --picture "big=$work/picture.bmp" --icon "big=$work/icon.ico"
# start_nginx NAME ROOT PORT: an nginx of its own (under $work/NAME) serving
# ROOT on PORT, one worker per core; sets nginx_started.
start_nginx() {
  mkdir -p "$work/$1/logs"
  cat >"$work/$1/nginx.conf" <<CONF
worker_processes $(nproc);
pid $work/$1/nginx.pid;
error_log $work/$1/logs/error.log;
daemon off;
events { worker_connections 4096; }
http {
  access_log $work/$1/logs/access.log;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 100000;
  types { application/octet-stream exe; }
  server { listen 127.0.0.1:$3; root $2; }
}
CONF
  nginx -p "$work/$1" -c "$work/$1/nginx.conf" &
  nginx_started=$!
  pids+=("$nginx_started")
  sleep 0.5
}
nginx_port=$(free_port 18080)
start_nginx nginx "$work/www" "$nginx_port"
nginx_pid=$nginx_started
again_port=$(free_port $((nginx_port + 1)))
start_nginx nginx-again "$work/www-again" "$again_port"
again_pid=$nginx_started

# nginx serves what qpk stamp writes; qpk serve must send the same bytes.
for size in "${sizes[@]}"; do
  "$qpk" stamp "$work/p$size.exe" -o "$work/www/p$size.exe" --params "$work/params.json" --layout "$layout"
  curl -sf "$(link "p$size")" | cmp - "$work/www/p$size.exe"
  cp "$work/www/p$size.exe" "$work/www-again/p$size.exe"
  curl -sf "http://127.0.0.1:$nginx_port/p$size.exe" | cmp - "$work/www/p$size.exe"
  curl -sf "http://127.0.0.1:$again_port/p$size.exe" | cmp - "$work/www/p$size.exe"
done

# wrk_run URL [SCRIPT]: "REQUESTS_PER_S MB_PER_S" of one measurement (wrk
# counts time in microseconds: bytes per microsecond are MB/s). The bytes
# are all that arrived, responses not yet complete when the time was up
# included; no response counts as timed out before the measurement ends.
cat >"$work/summary.lua" <<'LUA'
done = function(summary, latency, requests)
  io.write(string.format("%.2f %.2f\n", summary.requests / summary.duration * 1e6, summary.bytes / summary.duration))
end
LUA
cat >"$work/head.lua" <<'LUA'
-- wrk would wait for the body of a HEAD response: a conditional GET answered
-- with 304 takes the same path through the server (link, signature, stamp
-- layout, ETag) and has no body.
wrk.headers["If-None-Match"] = "*"
done = function(summary, latency, requests)
  io.write(string.format("%.2f %.2f\n", summary.requests / summary.duration * 1e6, summary.bytes / summary.duration))
end
LUA
wrk_run() { wrk -t2 -c64 -d"${duration}s" --timeout "$((duration + 60))s" -s "${2:-$work/summary.lua}" "$1" | tail -1; }
# median: of the numbers on standard input, one a line (of an even count, the mean of the middle two).
median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2)}'; }
# cpu_ticks PID: user and system clock ticks of a process and its children (nginx's workers).
cpu_ticks() {
  local total=0 pid
  for pid in "$1" $(pgrep -P "$1" || true); do total=$((total + $(awk '{print $14 + $15}' "/proc/$pid/stat"))); done
  echo "$total"
}
ticks_per_second=$(getconf CLK_TCK)
# measure PID URL: "REQUESTS_PER_S MB_PER_S CPU_MS_PER_GB" of one measurement of the server PID.
measure() {
  local before rps mbs
  before=$(cpu_ticks "$1")
  read -r rps mbs < <(wrk_run "$2")
  echo "$rps $mbs $(echo "($(cpu_ticks "$1") - $before) * 1000 / $ticks_per_second / ($mbs * $duration / 1000)" | bc -l)"
}

# copy_nginx SIZE ROOT: an nginx's SIZE MiB file in ROOT copied anew (nginx
# opens the file for every request: the next one is served from the new
# copy), the old one let go.
copy_nginx() {
  cp "$2/p$1.exe" "$2/.p$1.exe"
  mv "$2/.p$1.exe" "$2/p$1.exe"
}

# copy_serve SIZE: qpk serve's SIZE MiB package touched and reloaded, which
# makes its sealed copy anew and lets the old one go; returns once the reload
# said so.
copy_serve() {
  local changed="qpk serve:   package p$1 changed" before
  touch "$work/p$1.exe"
  before=$(grep -c "$changed" "$work/serve.err" || true)
  kill -HUP "$serve_pid"
  for _ in $(seq 300); do
    [ "$(grep -c "$changed" "$work/serve.err" || true)" -gt "$before" ] && return
    if grep -q "reload failed" "$work/serve.err"; then
      cat "$work/serve.err" >&2
      exit 1
    fi
    sleep 0.1
  done
  echo "qpk serve did not reload p$1 within 30 s" >&2
  exit 1
}

# package_copies: qpk serve's sealed copies of its packages (paths under /proc
# that read them), one a line.
package_copies() {
  local fd
  for fd in "/proc/$serve_pid"/fd/*; do
    case "$(readlink "$fd" 2>/dev/null)" in /memfd:qpk-package*) echo "$fd" ;; esac
  done
}

# serve_copy SIZE: qpk serve's sealed copy of the SIZE MiB package.
serve_copy() {
  local fd size
  size=$(stat -c %s "$work/p$1.exe")
  for fd in $(package_copies); do
    if [ "$(stat -Lc %s "$fd")" = "$size" ]; then
      echo "$fd"
      return
    fi
  done
  echo "qpk serve holds no copy of p$1" >&2
  exit 1
}

# read_ms FILE: milliseconds to read FILE in 8 KiB reads, as wrk reads, the
# median of three.
read_ms() {
  for _ in 1 2 3; do
    LC_ALL=C dd if="$1" of=/dev/null bs=8k 2>&1 | sed -n 's/.* copied, \([0-9.e+-]*\) s,.*/\1/p'
  done | median | awk '{printf "%.1f", $1 * 1000}'
}

# below_nginx MB_PER_S...: in how many rounds a server's throughput (one
# figure a round, in order) came out below nginx's in the same round.
below_nginx() {
  paste <(printf '%s\n' "${nginx_mbs[@]}") <(printf '%s\n' "$@") | awk '$2 < $1 {n++} END {print n + 0}'
}

data=$work/serve-bench.dat
: >"$data"
for size in "${sizes[@]}"; do
  nginx_rps=() nginx_mbs=() nginx_cpu=() serve_rps=() serve_mbs=() serve_cpu=() again_mbs=() again_cpu=()
  nginx_url="http://127.0.0.1:$nginx_port/p$size.exe"
  again_url="http://127.0.0.1:$again_port/p$size.exe"
  for round in $(seq "$rounds"); do
    serve_url=$(link "p$size")
    # This round's order: the three take turns at each place, and every
    # second group of three rounds goes round the other way, so that each
    # one follows each other one as often.
    if ((((round - 1) / 3) % 2)); then order=(again qpk nginx); else order=(nginx qpk again); fi
    turn=$(((round - 1) % 3))
    order=("${order[@]:turn}" "${order[@]:0:turn}")
    # Fresh copies of this size for all three, in the order they are measured.
    for server in "${order[@]}"; do
      case $server in
        nginx) copy_nginx "$size" "$work/www" ;;
        again) copy_nginx "$size" "$work/www-again" ;;
        qpk) copy_serve "$size" ;;
      esac
    done
    nginx_read=$(read_ms "$work/www/p$size.exe")
    again_read=$(read_ms "$work/www-again/p$size.exe")
    serve_copy_path=$(serve_copy "$size")
    serve_read=$(read_ms "$serve_copy_path")
    for server in "${order[@]}"; do
      case $server in
        nginx) read -r n_rps n_mbs n_cpu < <(measure "$nginx_pid" "$nginx_url") ;;
        again) read -r _ a_mbs a_cpu < <(measure "$again_pid" "$again_url") ;;
        qpk) read -r s_rps s_mbs s_cpu < <(measure "$serve_pid" "$serve_url") ;;
      esac
    done
    nginx_rps+=("$n_rps") nginx_mbs+=("$n_mbs") nginx_cpu+=("$n_cpu")
    serve_rps+=("$s_rps") serve_mbs+=("$s_mbs") serve_cpu+=("$s_cpu")
    again_mbs+=("$a_mbs") again_cpu+=("$a_cpu")
    printf '%3d MiB round %d (%s): nginx %7.1f req/s %5.0f MB/s %4.0f ms/GB   qpk serve %7.1f req/s %5.0f MB/s %4.0f ms/GB   nginx again %5.0f MB/s %4.0f ms/GB   copies read in %s / %s / %s ms %s\n' \
      "$size" "$round" "${order[*]}" "$n_rps" "$n_mbs" "$n_cpu" "$s_rps" "$s_mbs" "$s_cpu" "$a_mbs" "$a_cpu" \
      "$nginx_read" "$serve_read" "$again_read" "$host"
  done
  n_rps=$(printf '%s\n' "${nginx_rps[@]}" | median)
  n_mbs=$(printf '%s\n' "${nginx_mbs[@]}" | median)
  n_cpu=$(printf '%s\n' "${nginx_cpu[@]}" | median)
  s_rps=$(printf '%s\n' "${serve_rps[@]}" | median)
  s_mbs=$(printf '%s\n' "${serve_mbs[@]}" | median)
  s_cpu=$(printf '%s\n' "${serve_cpu[@]}" | median)
  a_mbs=$(printf '%s\n' "${again_mbs[@]}" | median)
  a_cpu=$(printf '%s\n' "${again_cpu[@]}" | median)
  ratio=$(echo "$s_mbs / $n_mbs" | bc -l)
  serve_below=$(below_nginx "${serve_mbs[@]}")
  again_below=$(below_nginx "${again_mbs[@]}")
  printf '%3d MiB, 64 connections, access logs on, median of %d: nginx %.1f req/s %.0f MB/s; qpk serve %.1f req/s %.0f MB/s; ratio %.3f (target >= 0.95); CPU per GB sent: nginx %.0f ms, qpk serve %.0f ms (%.2f); the same nginx again: %.0f MB/s, ratio %.3f, CPU per GB %.0f ms (%.2f); rounds below nginx: qpk serve %d, nginx again %d %s\n' \
    "$size" "$rounds" "$n_rps" "$n_mbs" "$s_rps" "$s_mbs" "$ratio" "$n_cpu" "$s_cpu" "$(echo "$s_cpu / $n_cpu" | bc -l)" \
    "$a_mbs" "$(echo "$a_mbs / $n_mbs" | bc -l)" "$a_cpu" "$(echo "$a_cpu / $n_cpu" | bc -l)" "$serve_below" "$again_below" "$host"
  printf '"%d MiB" %.1f %.1f %.1f %.1f %.3f %.1f\n' "$size" "$n_mbs" "$s_mbs" "$n_rps" "$s_rps" "$ratio" "$a_mbs" >>"$data"
done

# Bodiless answers with and without the 20 MiB picture and icon, for the 5 MiB
# package, or the first size measured when that one is not served.
planned=p${sizes[0]}
for size in "${sizes[@]}"; do
  if [ "$size" = 5 ]; then planned=p5; fi
done
plain_rps=() blobs_rps=()
for round in $(seq "$rounds"); do
  plain_url=$(link "$planned")
  blobs_url=$(link "$planned" --picture big --icon big)
  if ((round % 2)); then
    read -r rps _ < <(wrk_run "$plain_url" "$work/head.lua")
    plain_rps+=("$rps")
    read -r rps _ < <(wrk_run "$blobs_url" "$work/head.lua")
    blobs_rps+=("$rps")
  else
    read -r rps _ < <(wrk_run "$blobs_url" "$work/head.lua")
    blobs_rps+=("$rps")
    read -r rps _ < <(wrk_run "$plain_url" "$work/head.lua")
    plain_rps+=("$rps")
  fi
  printf '304 round %d: %.0f req/s without picture and icon, %.0f req/s with 2 x 20 MiB %s\n' "$round" \
    "${plain_rps[-1]}" "${blobs_rps[-1]}" "$host"
done
p_rps=$(printf '%s\n' "${plain_rps[@]}" | median)
b_rps=$(printf '%s\n' "${blobs_rps[@]}" | median)
printf '304 (If-None-Match), 64 connections, median of %d: %.0f req/s without picture and icon, %.0f req/s with 2 x 20 MiB (%.2f) %s\n' \
  "$rounds" "$p_rps" "$b_rps" "$(echo "$b_rps / $p_rps" | bc -l)" "$host"
stop_serve

# 1,000 slow downloads on a fresh server, with the picture and icon.
start_serve --picture "big=$work/picture.bmp" --icon "big=$work/icon.ico"
target=$(link "p$largest" --picture big --icon big)
target=/${target#http://*/}
base_fds=$(find "/proc/$serve_pid/fd" -mindepth 1 -maxdepth 1 | wc -l)
"$native/tests/serve/slow_clients" "$serve_port" "$target" 1000 65536 25 >"$work/slow.out" &
slow_pid=$!
pids+=("$slow_pid")
for _ in $(seq 600); do
  fds=$(find "/proc/$serve_pid/fd" -mindepth 1 -maxdepth 1 | wc -l)
  [ "$fds" -ge $((1000 + base_fds)) ] && break
  sleep 0.1
done
connections=$((fds - base_fds))
sleep 10
peak=$(awk '/^VmHWM:/ {print $2}' "/proc/$serve_pid/status")
rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$serve_pid/status")
# The packages' sealed copies: shared memory, outside the resident size.
copies=0
for fd in $(package_copies); do copies=$((copies + $(stat -Lc %s "$fd"))); done
wait "$slow_pid"
printf 'qpk serve with %d concurrent slow downloads (%d MiB with a 20 MiB picture and icon, each read at 64 KiB/s): peak %.1f MiB, %.1f MiB after 10 s (target < 64 MiB + 40 MiB of picture and icon), and %.1f MiB of package copies in shared memory; clients: %s %s\n' \
  "$connections" "$largest" "$(echo "$peak / 1024" | bc -l)" "$(echo "$rss / 1024" | bc -l)" "$(echo "$copies / 1048576" | bc -l)" "$(cat "$work/slow.out")" "$host"
stop_serve
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg) $host"

subtitle="wrk -t2 -c64, access logs on, medians of $rounds interleaved rounds of ${duration} s $host"
subtitle2="peak memory with $connections slow downloads: $(printf '%.1f' "$(echo "$peak / 1024" | bc -l)") MiB, 40 MiB of it the picture and icon"
gnuplot -e "data='$data'; out='$root/docs/serve-bench.png'; subtitle='$subtitle'; subtitle2='$subtitle2'" \
  "$root/scripts/bench-serve.gnuplot"
echo "plot: docs/serve-bench.png"
