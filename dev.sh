#!/usr/bin/env bash
# One door to the project:
#   ./dev.sh test    build the configurations and run every test
#   ./dev.sh demo    build, put a package together and run it under Wine
#   ./dev.sh build   build the configurations only (win32, native, native with sanitizers)
#   ./dev.sh package build the Debian package (win32 and native only) into build/package
# build and test take configuration names to do only those (./dev.sh test native);
#   ./dev.sh check [CONFIG...]  runs the tests of configurations built already.
# Each installs what is missing first (Debian packages, as root or with sudo)
# and, on a host without 32-bit mode, sets up the emulator Wine then runs on.
# QPK_EMULATE_I386=1 runs Wine emulated on a host that runs 32-bit code
# natively, too; the emulator is unregistered again when the command ends.
set -euo pipefail
cd "$(dirname "$0")"
root=$PWD
if [ "${QPK_EMULATE_I386:-0}" = 1 ] && [ -z "${QPK_I386_OWNER:-}" ]; then
  export QPK_I386_OWNER=$$
  trap '"$root/scripts/i386-support.sh" undo >/dev/null' EXIT
fi
all=(win32 native sanitize)

# configure_and_build CONFIG: win32 is the launcher and the Windows tests
# (cross-built); native the tool, its tests and the end-to-end tests, which
# take the win32 build; sanitize the portable format code, qpk and their tests
# under ASan and UBSan.
configure_and_build() {
  case $1 in
    win32) cmake -S . -B build/win32 -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake" \
             -DCMAKE_BUILD_TYPE=Release >/dev/null ;;
    native) cmake -S . -B build/native -G Ninja -DCMAKE_BUILD_TYPE=Release -DQPK_WIN32_BUILD="$root/build/win32" \
              >/dev/null ;;
    sanitize) cmake -S . -B build/sanitize -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQPK_SANITIZE=ON >/dev/null ;;
    *) echo "unknown configuration: $1 (win32, native or sanitize)" >&2; return 2 ;;
  esac
  cmake --build "build/$1"
}

build() {
  scripts/install-deps.sh
  local config
  for config in "$@"; do configure_and_build "$config"; done
}

# check CONFIG...: the tests of the built configurations, all at once (most of
# their time is waiting: Wine, servers, timeouts), each into
# build/CONFIG/ctest.log, whose failures are printed. A test skipped on this
# host fails the run unless README.md names it (in backquotes, as its list does).
check() {
  local config status=0 pids=()
  for config in "$@"; do
    ctest --test-dir "build/$config" --output-on-failure -j"${QPK_TEST_JOBS:-2}" >"build/$config/ctest.log" 2>&1 &
    pids+=($!)
  done
  local i
  for i in "${!pids[@]}"; do
    config=${*:i+1:1}
    local log=build/$config/ctest.log result=0
    wait "${pids[$i]}" || result=$?
    if [ "$result" -ne 0 ]; then
      grep -vE '^ *Start +[0-9]+: |Test +#[0-9]+: .* Passed +[0-9.]+ sec$' "$log"
      status=1
    fi
    echo "$config: $(grep -E 'tests passed|No tests were found' "$log" | tail -1) ($log)"
    # Every test CTest did not run: skipped on this host, disabled.
    local name
    while read -r name; do
      if grep -qF -- "\`$name\`" README.md; then
        echo "$config: $name did not run on this host (README.md lists it)"
      else
        echo "$config: FAILED: $name did not run on this host, and README.md does not list it"
        status=1
      fi
    done < <(sed -n '/^The following tests did not run:/,/^$/s/^[[:space:]]*[0-9]* - \(.*\) ([A-Za-z ]*)$/\1/p' "$log")
  done
  return $status
}

configs() { if [ $# -gt 0 ]; then printf '%s\n' "$@"; else printf '%s\n' "${all[@]}"; fi; }

command=${1:-}
[ $# -gt 0 ] && shift
case "$command" in
  build) mapfile -t selected < <(configs "$@"); build "${selected[@]}" ;;
  test | check)
    mapfile -t selected < <(configs "$@")
    [ "$command" = check ] || build "${selected[@]}"
    mode=$(scripts/i386-support.sh mode)
    echo "== tests: $mode"
    status=0
    check "${selected[@]}" || status=$?
    echo "== tests $([ $status -eq 0 ] && echo passed || echo FAILED): $mode"
    exit $status
    ;;
  demo)
    build "${all[@]}"
    scripts/demo.sh "$root/build"
    ;;
  package)
    build win32 native
    scripts/package.sh "$root/build/native" "$root/build/package"
    ;;
  *)
    echo "usage: ./dev.sh test|demo|build|package|check [CONFIG...]" >&2
    exit 2
    ;;
esac
