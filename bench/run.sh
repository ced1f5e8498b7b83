#!/usr/bin/env bash
# `make bench`: runs bench_bridge.exe alone under the build tree's warmed
# wineserver and keeps what it measured in docs/bench/LABEL/: report.md (the
# tables, also printed), runs.csv (every run), summary.csv (every figure, the
# file bench/compare.sh compares two runs by), the plots' data files and the
# plots (SVG, drawn by gnuplot).
#
#   bench/run.sh BUILD [--label NAME] [--quick] [--rounds N] [--part NAME]...
#     --label NAME   folder docs/bench/NAME (default "latest", with --quick
#                    "quick"; neither is kept in git). A run replaces what the
#                    folder held.
#     --quick        short rounds, for development (about a minute)
#     --part NAME    only this part, repeatable: entry connect throughput
#                    checksum jobs rtt reply filler idle
#     --cores LIST   the cores the program pins itself to (default: those it
#                    may use); run it under taskset to keep the wineserver on
#                    the same cores: taskset -c 12-14 make bench
#   make bench BENCH_ARGS="--label after"
set -u
build=$(cd "${1:-build}" && pwd)
shift
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
exe=$build/bin/bench_bridge.exe
[ -f "$exe" ] || { echo "bench: $exe is missing (make build)" >&2; exit 1; }

label="" quick="" args=()
while [ $# -gt 0 ]; do
  case "$1" in
  --label) label=${2:?--label NAME}; shift 2 ;;
  --quick) quick=1; args+=("$1"); shift ;;
  *) args+=("$1"); shift ;;
  esac
done
[ -n "$label" ] || label=$([ -n "$quick" ] && echo quick || echo latest)
out=$root/docs/bench/$label
mkdir -p "$out"
rm -f "$out"/report.md "$out"/runs.csv "$out"/summary.csv "$out"/*.dat "$out"/*.svg

# All processes of the prefix share one wineserver: nothing else may run in it.
bash "$root/cmake/wine-env.sh" start "$build" || exit 1
trap 'bash "$root/cmake/wine-env.sh" stop "$build"' EXIT
winout="Z:${out//\//\\}"
(cd "$build/bin" && "$root/cmake/wine-run.sh" "$exe" --out "$winout" "${args[@]}")
rc=$?
bash "$here/plots.sh" "$out"
echo "bench: figures in ${out#"$root"/}/report.md"
exit $rc
