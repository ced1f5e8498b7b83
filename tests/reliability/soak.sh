#!/usr/bin/env bash
# make soak: the full version of every reliability scenario, each in a process
# of its own, against the shipped build/bin/GXClnRD.dll. Long scenarios run
# for SOAK_SECONDS. Writes build/reliability/soak.log (everything printed),
# results.tsv (one line of figures per scenario) and soak.md (the table that
# docs/reliability.md shows). Exit status 0 when every scenario passed.
#
#   bash tests/reliability/soak.sh BUILD [SOAK_SECONDS]
#   GX_RELIABILITY_SEED=N   replay a run with the seed it printed
#   SCENARIOS="cuts soak"   run only these
set -u
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-build}" && pwd)
seconds=${2:-${SOAK_SECONDS:-60}}
out=$build/reliability
run="$root/cmake/wine-run.sh"
[ -f "$build/bin/gxreliability.exe" ] || { echo "soak: $build/bin/gxreliability.exe missing (make build)" >&2; exit 1; }

winpath() { local p=${1//\//\\}; echo "Z:$p"; }

mkdir -p "$out"
rm -f "$out/results.tsv" "$out/soak.log" "$out/load.txt"
bash "$root/cmake/wine-env.sh" start "$build" || exit 1
export WINEPREFIX="$build/wineprefix"
sampler=
cleanup() {
  [ -n "$sampler" ] && kill "$sampler" 2>/dev/null
  bash "$root/cmake/wine-env.sh" stop "$build"
}
trap cleanup EXIT

# The machine's load while the suite runs (other work shares it).
( while :; do cut -d' ' -f1 /proc/loadavg >> "$out/load.txt"; sleep 10; done ) &
sampler=$!

cd "$build/bin" || exit 1
scenarios=${SCENARIOS:-$("$run" gxreliability.exe --list </dev/null | cut -f1 | tr -d '\r')}
started=$(date -u '+%Y-%m-%d %H:%M UTC')
t0=$(date +%s)
rc=0
for s in $scenarios; do
  "$run" gxreliability.exe --full --seconds "$seconds" --scenario "$s" --result "$(winpath "$out/results.tsv")" \
    </dev/null 2>&1 | tr -d '\r' | tee -a "$out/soak.log"
  [ "${PIPESTATUS[0]}" -eq 0 ] || rc=1
done
t1=$(date +%s)
kill "$sampler" 2>/dev/null; sampler=
cut -d' ' -f1 /proc/loadavg >> "$out/load.txt"

# The table of figures.
load=$(awk '{ s += $1; if (NR == 1 || $1 > max) max = $1; if (NR == 1 || $1 < min) min = $1 }
            END { if (NR) printf "%.2f (min %.2f, max %.2f, %d samples)", s / NR, min, max, NR }' "$out/load.txt")
{
  echo "Full run: $started, $(( (t1 - t0) / 60 )) min $(( (t1 - t0) % 60 )) s, SOAK_SECONDS=$seconds, $(nproc) cores,"
  echo "$(wine --version 2>/dev/null || echo wine), 1-minute load average during the run: $load."
  echo
  echo "| Scenario | What it does | Jobs and bytes | Calls | Worst latency (entry / stop / pipe step) | Handles / threads / private memory: start, middle, end | Result |"
  echo "|---|---|---|---|---|---|---|"
  tr -d '\r' < "$out/results.tsv" | awk -F'\t' '{
    printf "| %s | %s | %s jobs, %.1f MiB to the engine, %.1f KiB back | %s exported, %s connections | %s / %s / %s ms | %s; %s; %s | %s |\n",
      $1, $2, $3, $4 / 1048576, $5 / 1024, $6, $7, $8, $9, $10, $11, $12, $13, $14 }'
  echo
  echo "Figures per scenario (run time and seed in parentheses):"
  echo
  tr -d '\r' < "$out/results.tsv" | awk -F'\t' '{
    printf "- **%s** (%d s, seed %s): %s", $1, $15 / 1000, $18, $16
    if ($17 != "") printf ". Wine difference: %s", $17
    printf "\n" }'
} > "$out/soak.md"
echo
cat "$out/soak.md"
[ "$rc" -eq 0 ] && echo "soak: all scenarios passed" || echo "soak: FAILED (see $out/soak.log)" >&2
exit $rc
