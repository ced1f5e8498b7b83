#!/usr/bin/env bash
# Runs the whole Wine suite of a build tree N times in a row, without any
# retry, under one warmed wineserver, and sums up which tests failed in which
# run. A test that fails once in many runs is a fault to be found, not noise.
#   test-repeat.sh BUILD_DIR N [CTEST_JOBS]
# Each run's ctest output goes to BUILD_DIR/test-repeat/run-<k>.log; the
# summary to BUILD_DIR/test-repeat/summary.txt and standard output. The exit
# code is 0 only when every run passed.
set -u
build=$(cd "${1:?build dir}" && pwd)
runs=${2:?number of runs}
jobs=${3:-8}
here=$(cd "$(dirname "$0")" && pwd)
out="$build/test-repeat"
rm -rf "$out"
mkdir -p "$out"
summary="$out/summary.txt"

bash "$here/wine-env.sh" start "$build"
trap 'bash "$here/wine-env.sh" stop "$build"' EXIT

failed_runs=0
: >"$summary"
for k in $(seq 1 "$runs"); do
  log="$out/run-$k.log"
  start=$(date +%s)
  ctest --test-dir "$build" --output-on-failure -j"$jobs" --timeout 300 >"$log" 2>&1
  rc=$?
  secs=$(( $(date +%s) - start ))
  if [ $rc -eq 0 ]; then
    line="run $k/$runs: passed (${secs} s)"
  else
    failed_runs=$((failed_runs + 1))
    names=$(sed -n '/The following tests FAILED:/,$p' "$log" | sed -n 's/^[[:space:]]*[0-9]* - \(.*\)$/\1/p' | tr '\n' ';')
    line="run $k/$runs: FAILED (${secs} s, ctest exit $rc): ${names:-see $log}"
  fi
  echo "$line" | tee -a "$summary"
done
echo "$failed_runs of $runs runs failed" | tee -a "$summary"
[ "$failed_runs" -eq 0 ]
