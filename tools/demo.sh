#!/usr/bin/env bash
# The demo behind `make demo`: streams a real print job (a multi-page
# PostScript document of about 1.5 MiB, generated at build time) through the
# bridge into the test engine, which writes what it receives to a spool file
# and answers every data frame with the status bytes "OK". It ends by
# comparing the spool file with the job byte for byte (SHA-256 of both) and
# exits non-zero when anything differs.
#
#   bash tools/demo.sh BUILD      (make demo runs prereqs and the build first)
#   MODE=inproc (default)         the bridge runs inside the host tool
#   MODE=forked                   the bridge runs in a rundll32.exe child (ClientMode=1)
#
# For the tests that run the same job through an installed copy:
#   DEMO_BRIDGE_DIR=WINPATH       GXClnRD.dll and gxhost.exe from this Windows folder
#                                 (default BUILD/bin, beside the test engine); the
#                                 caller makes the engine findable
#   DEMO_SETTINGS=keep            leave the registry values as the caller set them
#                                 (DebugLevel, DebugFile, and ClientMode=1 for
#                                 MODE=forked); DEMO_LOG is then the log file's
#                                 Linux path
#   GX_WINESERVER_RUNNING=1       the prefix's wineserver runs already (under
#                                 ctest): neither start nor stop it
set -u
root=$(cd "$(dirname "$0")/.." && pwd)
build_arg=${1:-build}
mode=${MODE:-inproc}

# Only what the job needs: the DLL, the host tool, the test engine, the job.
if [ ! -f "$build_arg/bin/GXClnRD.dll" ] || [ ! -f "$build_arg/bin/GXClnt.dll" ] ||
   [ ! -f "$build_arg/bin/gxhost.exe" ] || [ ! -f "$build_arg/demo/demo-job.ps" ]; then
  make -C "$root" demo-build BUILD="$build_arg" || exit 1
fi
build=$(cd "$build_arg" && pwd)
bin=$build/bin
job=$build/demo/demo-job.ps
out=$build/demo/$mode
for f in "$bin/GXClnRD.dll" "$bin/GXClnt.dll" "$bin/gxhost.exe" "$job"; do
  [ -f "$f" ] || { echo "demo: missing $f (build incomplete)" >&2; exit 1; }
done

winpath() { local p=${1//\//\\}; echo "Z:$p"; }
bridge_dir=${DEMO_BRIDGE_DIR:-$(winpath "$bin")}
keep_settings=0
[ "${DEMO_SETTINGS:-}" = keep ] && keep_settings=1
own_server=1
[ "${GX_WINESERVER_RUNNING:-0}" = 1 ] && own_server=0

if [ $own_server -eq 1 ]; then
  bash "$root/cmake/wine-env.sh" start "$build" || exit 1
fi
export WINEPREFIX="$build/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="winedbg.exe=d;mscoree=;mshtml="
key='HKLM\Software\Galvex\GXClnRD'
cleanup() {
  if [ $keep_settings -eq 0 ]; then
    wine reg delete "$key" /v ClientMode /f </dev/null >/dev/null 2>&1
    wine reg delete "$key" /v DebugLevel /f </dev/null >/dev/null 2>&1
    wine reg delete "$key" /v DebugFile /f </dev/null >/dev/null 2>&1
  fi
  if [ $own_server -eq 1 ]; then
    bash "$root/cmake/wine-env.sh" stop "$build"
  fi
}
trap cleanup EXIT

rm -rf "$out"
mkdir -p "$out"
spool=$out/spool.bin
log=$out/bridge.log
replies=$out/replies.bin

echo "demo: job $job ($(stat -c %s "$job") bytes, $(grep -c '^%%Page:' "$job") pages)"
echo "demo: bridge $bridge_dir"
if [ $keep_settings -eq 1 ]; then
  log=${DEMO_LOG:?DEMO_LOG: the log file set as DebugFile}
  echo "demo: settings as the caller set them; debug log $log"
else
  echo "demo: debug log on: $key DebugLevel=1 DebugFile=$(winpath "$log")"
  wine reg add "$key" /v DebugLevel /t REG_DWORD /d 1 /f </dev/null >/dev/null 2>&1 &&
    wine reg add "$key" /v DebugFile /t REG_SZ /d "$(winpath "$log")" /f </dev/null >/dev/null 2>&1 ||
    { echo "demo: cannot set the debug log values" >&2; exit 1; }
fi

# The test engine's controls: spool every payload, answer each frame with "OK".
export GXTEST_ENGINE_SPOOL="$(winpath "$spool")"
export GXTEST_ENGINE_SEND_REPLY=status
export GXTEST_ENGINE_STATUS=4F4B

pipe="\\\\.\\pipe\\gxdemo.$$"
rc=0
case "$mode" in
inproc)
  echo "demo: streaming through the bridge in process (pipe $pipe)"
  (cd "$out" && wine "$bridge_dir\\gxhost.exe" --dll "$bridge_dir" --pipe "$pipe" --frame 32767 --sync \
      --replies "$(winpath "$replies")" "$(winpath "$job")") || rc=$?
  ;;
forked)
  # ClientMode=1: GXClientEntry in the host tool starts the bridge in a
  # rundll32.exe child on the same GXClnRD.dll; the host only relays the
  # channel. The launcher learns that the child runs from the engine's window,
  # so the test engine is asked for one (the child inherits the environment).
  echo "demo: streaming through a forked client in rundll32.exe (pipe $pipe)"
  if [ $keep_settings -eq 0 ]; then
    wine reg add "$key" /v ClientMode /t REG_DWORD /d 1 /f </dev/null >/dev/null 2>&1 ||
      { echo "demo: cannot set ClientMode" >&2; exit 1; }
  fi
  export GXTEST_ENGINE_WINDOW=plain
  (cd "$out" && wine "$bridge_dir\\gxhost.exe" --dll "$bridge_dir" --pipe "$pipe" --frame 32767 --sync \
      --replies "$(winpath "$replies")" "$(winpath "$job")") || rc=$?
  # The host's stop only lets go of the child and does not wait for it; the
  # child logs its own in-process stop into the same log file when done.
  done_line="Shutdown client '$pipe' finished."
  for _ in $(seq 1 300); do
    grep -qF "$done_line" "$log" 2>/dev/null && break
    sleep 0.1
  done
  if grep -qF "$done_line" "$log" 2>/dev/null; then
    echo "demo: the forked client has stopped; its steps:"
    grep -F 'RunDllGXClnRd:' "$log" | sed 's/^.*RunDllGXClnRd:[0-9]* /demo:   /'
  else
    echo "demo: FAILED: the forked client did not stop within 30 s" >&2
    rc=1
  fi
  ;;
*)
  echo "demo: unknown MODE=$mode (inproc or forked)" >&2
  exit 2
  ;;
esac

echo
echo "demo: checking the spool file against the job"
want=$(sha256sum "$job" | cut -d' ' -f1)
got=$( [ -f "$spool" ] && sha256sum "$spool" | cut -d' ' -f1 || echo "none")
echo "demo:   job   sha256 $want  $(stat -c %s "$job") bytes"
echo "demo:   spool sha256 $got  $( [ -f "$spool" ] && stat -c %s "$spool" || echo 0) bytes"
nrep=$( [ -f "$replies" ] && stat -c %s "$replies" || echo 0)
okcount=$( [ -f "$replies" ] && grep -o 'OK' "$replies" | wc -l || echo 0)
echo "demo: engine replies: $nrep bytes ($okcount x \"OK\")$( [ -f "$replies" ] && printf ', first bytes: %s' "$(head -c 16 "$replies" | od -An -tx1 | tr -s ' ')")"
echo "demo: debug log $log ($( [ -f "$log" ] && wc -l < "$log" || echo 0) lines), last lines:"
[ -f "$log" ] && tail -n 8 "$log" | sed 's/^/demo:   /'

if [ "$rc" -ne 0 ]; then
  echo "demo: FAILED: the host tool exited with $rc" >&2
  exit 1
fi
if [ "$want" != "$got" ]; then
  echo "demo: FAILED: the spool file differs from the job" >&2
  cmp "$job" "$spool" 2>&1 | head -1 >&2
  exit 1
fi
echo "demo: OK: the job reached the engine byte for byte"
