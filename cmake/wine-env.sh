#!/usr/bin/env bash
# Prepares and warms the private Wine prefix of a build tree.
#   wine-env.sh start BUILD_DIR   create the prefix once, null display driver,
#                                 persistent wineserver warmed up with its
#                                 output on /dev/null (ctest waits for EOF on
#                                 each test's output otherwise)
#   wine-env.sh stop BUILD_DIR    end the prefix's wineserver
set -eu
cmd=${1:?start|stop}
build=$(cd "${2:?build dir}" && pwd)
export WINEPREFIX="$build/wineprefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="winedbg.exe=d;mscoree=;mshtml="

case "$cmd" in
start)
  if [ ! -f "$WINEPREFIX/system.reg" ] || [ ! -f "$WINEPREFIX/.gx-ready" ]; then
    echo "wine-env: creating prefix $WINEPREFIX (one-time, a few seconds)"
    rm -rf "$WINEPREFIX"
    wineboot -i </dev/null >/dev/null 2>&1 || true
    wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f </dev/null >/dev/null 2>&1
    # No crash dialogs: an unhandled exception ends the process at once.
    wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f </dev/null >/dev/null 2>&1
    wineserver -k </dev/null >/dev/null 2>&1 || true
    wineserver -w </dev/null >/dev/null 2>&1 || true
    touch "$WINEPREFIX/.gx-ready"
  fi
  # The desktop reads its driver when the server starts: start it afresh.
  wineserver -k </dev/null >/dev/null 2>&1 || true
  wineserver -w </dev/null >/dev/null 2>&1 || true
  wineserver -p </dev/null >/dev/null 2>&1
  wine cmd /c exit </dev/null >/dev/null 2>&1 || true
  ;;
stop)
  wineserver -k </dev/null >/dev/null 2>&1 || true
  ;;
*)
  echo "usage: $0 start|stop BUILD_DIR" >&2; exit 2 ;;
esac
