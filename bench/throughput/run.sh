#!/usr/bin/env bash
# Runs bench_throughput.exe and measures the CPU of its idle phases from
# /proc: every thread of the benchmark process and the prefix's wineserver
# (schedstat run time, nanoseconds), sampled when the program announces the
# start and the end of each phase.
#   run.sh BUILD_DIR EXE [quick]
set -u
build=$(cd "${1:?build dir}" && pwd)
exe=$(realpath "${2:?exe}")
shift 2
here=$(cd "$(dirname "$0")" && pwd)
export WINEPREFIX="$build/wineprefix"

# The prefix's wineserver works in .../server-<device>-<inode> of the prefix.
read -r dev ino < <(stat -L -c '%d %i' "$WINEPREFIX")
tag=$(printf 'server-%x-%x' "$dev" "$ino")
ws=""
for p in $(pgrep wineserver); do
  case "$(readlink "/proc/$p/cwd")" in */"$tag") ws=$p ;; esac
done
[ -n "$ws" ] || echo "run.sh: wineserver of $WINEPREFIX not found; its CPU is not counted" >&2

cpu_ns() {
  local t=0 v f
  [ -n "$1" ] || { echo 0; return; }
  for f in /proc/"$1"/task/*/schedstat; do
    read -r v _ < "$f" 2>/dev/null && t=$((t + v))
  done
  echo "$t"
}

fifo=$(mktemp -u)
mkfifo "$fifo"
trap 'rm -f "$fifo"' EXIT
(cd "$build/bin" && exec "$here/../../cmake/wine-run.sh" "$exe" "$@") > "$fifo" &
pid=$!

declare -A p0 w0 pms wms gms
phases=()
while IFS= read -r line; do
  line=${line%$'\r'}
  case "$line" in
  "@idle-begin "*)
    n=${line#@idle-begin }
    p0[$n]=$(cpu_ns "$pid"); w0[$n]=$(cpu_ns "$ws") ;;
  "@idle-end "*)
    read -r _ n g <<< "$line"
    [ -n "${pms[$n]:-}" ] || { pms[$n]=0; wms[$n]=0; gms[$n]=0; phases+=("$n"); }
    pms[$n]=$(( pms[$n] + ($(cpu_ns "$pid") - p0[$n]) / 1000 ))
    wms[$n]=$(( wms[$n] + ($(cpu_ns "$ws") - w0[$n]) / 1000 ))
    gms[$n]=$(( gms[$n] + g )) ;;
  "@"*) ;;
  *) echo "$line" ;;
  esac
done < "$fifo"
wait "$pid"
rc=$?

printf '%-10s %14s %16s %12s %20s\n' phase "process µs" "wineserver µs" "total µs" "GetProcessTimes ms"
for n in "${phases[@]}"; do
  printf '%-10s %14d %16d %12d %20d\n' "$n" "${pms[$n]}" "${wms[$n]}" $((pms[$n] + wms[$n])) "${gms[$n]}"
done
if [ -n "${pms[channel]:-}" ] && [ -n "${pms[bare]:-}" ]; then
  awk -v c=$((pms[channel] + wms[channel])) -v b=$((pms[bare] + wms[bare])) \
    'BEGIN { if (b > 0) printf "idle CPU ratio, channel / bare 50 ms loop = %.2f (target <= 1.2)\n", c / b }'
fi
exit $rc
