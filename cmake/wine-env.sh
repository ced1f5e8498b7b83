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

# Runs a command with its standard handles on /dev/null and every other
# descriptor of this shell closed: the server and the prefix's service
# processes it starts live on after this script, and must not hold a pipe of
# whoever ran it (ctest waits for the end of each test's output pipe).
quietly() {
  (
    for fd in /proc/$BASHPID/fd/*; do
      fd=${fd##*/}
      [ "$fd" -gt 2 ] 2>/dev/null && eval "exec $fd>&-"
    done
    exec "$@"
  ) </dev/null >/dev/null 2>&1
}

# The desktop's manager (explorer.exe /desktop) starts from the first process
# that needs the desktop and inherits its output and open descriptors; from a
# test it would hold ctest's pipe of that test until the desktop closes. The
# keeper (tests/winedesktop) starts it here, quietly, and stays a user of the
# desktop until the server ends. Without a built keeper this is skipped.
keep_desktop() {
  local keeper="$build/bin/gx_desktop_keeper.exe"
  local ready="$WINEPREFIX/.gx-desktop-ready"
  [ -f "$keeper" ] || return 0
  rm -f "$ready"
  quietly wine "$keeper" "$(winepath -w "$ready" 2>/dev/null)" &
  for _ in $(seq 1 200); do
    [ -f "$ready" ] && return 0
    sleep 0.1
  done
  echo "wine-env: the desktop keeper did not come up; tests that start the desktop may run long" >&2
}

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
  quietly wineserver -p
  quietly wine cmd /c exit || true
  keep_desktop
  ;;
stop)
  wineserver -k </dev/null >/dev/null 2>&1 || true
  ;;
*)
  echo "usage: $0 start|stop BUILD_DIR" >&2; exit 2 ;;
esac
