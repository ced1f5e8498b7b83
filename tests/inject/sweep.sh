#!/usr/bin/env bash
# The whole fault-injection sweep (part of `make soak`): every function of the
# fault table, N = 1, 2, ... until a cycle no longer reaches the Nth call, in
# the cycle and through the unload, with the log off and on. The table is cut
# into the host's groups, run side by side. Writes build/inject/sweep.log
# (everything printed), rows.tsv (one row per function, mode and log setting)
# and sweep.md (the table that docs/reliability.md shows). Exit status 0 when
# no run showed a defect.
#
#   bash tests/inject/sweep.sh BUILD
#   INJECT_GROUPS="0 3"    run only these groups
#   INJECT_MAX_N=200       stop every function at this N (0: no limit)
#   INJECT_FORKED=0        leave out the launcher's side of the forked mode, which
#                          runs by default after the groups and alone (its child
#                          reads the shared registry and shows an engine window:
#                          run it while no suite runs)
set -u
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-build}" && pwd)
out=$build/inject
run="$root/cmake/wine-run.sh"
[ -f "$build/bin/gxinject.exe" ] || { echo "sweep: $build/bin/gxinject.exe missing (make build)" >&2; exit 1; }
groups=${INJECT_GROUPS:-0 1 2 3 4 5}
max=${INJECT_MAX_N:-0}

mkdir -p "$out"
rm -f "$out"/group*.log "$out/sweep.log" "$out/rows.tsv" "$out/sweep.md"
bash "$root/cmake/wine-env.sh" start "$build" || exit 1
trap 'bash "$root/cmake/wine-env.sh" stop "$build"' EXIT
export WINEPREFIX="$build/wineprefix"

cd "$build/bin" || exit 1
t0=$(date +%s)
pids=()
for g in $groups; do
  "$run" gxinject.exe --group "$g" --from 1 --to "$max" > "$out/group$g.log" 2>&1 </dev/null &
  pids+=($!)
done
rc=0
for p in "${pids[@]}"; do wait "$p" || rc=1; done
logs=""
for g in $groups; do logs="$logs $out/group$g.log"; done
if [ "${INJECT_FORKED:-1}" = 1 ]; then
  "$run" gxinject.exe --all --from 1 --to "$max" --mode forked > "$out/forked.log" 2>&1 </dev/null || rc=1
  logs="$logs $out/forked.log"
fi
t1=$(date +%s)

cat $logs | tr -d '\r' > "$out/sweep.log"
grep '^\[inject-row\]' "$out/sweep.log" | cut -f2- | sort -t$'\t' -k2,2 -k3,3 -k4,4 > "$out/rows.tsv"
defects=$(grep -c '^\[inject\] DEFECT\|^\[inject\] HANG' "$out/sweep.log")
{
  echo "Sweep of $(date -u '+%Y-%m-%d %H:%M UTC'), $((t1 - t0)) s, $defects defect(s)."
  echo
  echo "| function | calls reached (cycle, log off/on) | calls reached (unload, log off/on) | calls reached (forked launcher, log off/on) | runs | reported | recovered | job completed |"
  echo "|---|---|---|---|---|---|---|---|"
  awk -F'\t' '
    { key = $2; lib[key] = $1
      reach[key, $3, $4] = $5; runs[key] += $6; rep[key] += $7; rec[key] += $8; done[key] += $9
      if (!(key in seen)) { seen[key] = 1; order[n++] = key } }
    END { for (i = 0; i < n; ++i) { k = order[i]
      printf "| %s | %s / %s | %s / %s | %s / %s | %d | %d | %d | %d |\n", k,
        reach[k, "cycle", "off"], reach[k, "cycle", "on"], reach[k, "unload", "off"], reach[k, "unload", "on"],
        reach[k, "forked", "off"] == "" ? "-" : reach[k, "forked", "off"],
        reach[k, "forked", "on"] == "" ? "-" : reach[k, "forked", "on"],
        runs[k], rep[k], rec[k], done[k] } }' "$out/rows.tsv"
} > "$out/sweep.md"
grep '^\[inject\] DEFECT\|^\[inject\] HANG' "$out/sweep.log" || true
echo "sweep: $defects defect(s); table in $out/sweep.md"
[ "$defects" -eq 0 ] && [ $rc -eq 0 ]
