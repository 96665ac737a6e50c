#!/bin/sh
# prefix.sh start|stop PREFIX
# start: creates the Wine prefix once (services started with their output to a
# file), makes the message boxes, the DLL search restriction and the command
# line split traceable, and starts one persistent
# wineserver so that each run costs milliseconds. stop: ends that wineserver
# and removes its folder.
set -eu
action=$1
export WINEPREFIX=$(realpath -m "$2")
export WINEDEBUG=-all
export WINEDLLOVERRIDES='mscoree,mshtml='
case "$action" in
start)
  mkdir -p "$WINEPREFIX"
  # An already running server (of an earlier, interrupted run) is used as it is.
  wineserver -p >/dev/null 2>&1 </dev/null || true
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    wineboot -i >"$WINEPREFIX/../wineboot.log" 2>&1 </dev/null
  fi
  wine reg add 'HKCU\Software\Wine\Debug' /v RelayInclude /t REG_SZ \
    /d 'user32.MessageBoxW;user32.MessageBoxA;kernel32.SetDefaultDllDirectories;kernelbase.SetDefaultDllDirectories;shell32.CommandLineToArgvW;shcore.CommandLineToArgvW' /f >/dev/null 2>&1 </dev/null
  # No debugger attaches to a crashing program (the one named does not exist): it
  # ends at once, as on a machine without a debugger, and nothing keeps its file open.
  wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Debugger /t REG_SZ \
    /d 'no-debugger.exe' /f >/dev/null 2>&1 </dev/null
  ;;
stop)
  wineserver -k || true
  wineserver -w || true
  # Wine keeps its server's folder in $TMPDIR under a name the prefix holds,
  # and makes it again at the next start: nothing of the run is left there.
  server=$(cat "$WINEPREFIX/wineserver" 2>/dev/null || true)
  case $server in
    wine-??????) rm -rf "${TMPDIR:-/tmp}/$server" ;;
  esac
  ;;
*)
  echo "usage: prefix.sh start|stop PREFIX" >&2
  exit 2
  ;;
esac
