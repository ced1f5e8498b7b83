#!/usr/bin/env bash
# Runs every benchmark of the build tree alone (they share one wineserver, so
# nothing else may run beside them) and prints their tables.
set -u
build=$(cd "${1:-build}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
bash "$here/../cmake/wine-env.sh" start "$build"
trap 'bash "$here/../cmake/wine-env.sh" stop "$build"' EXIT
rc=0
shopt -s nullglob
for b in "$build"/bin/bench_*.exe; do
  echo "== $(basename "$b")"
  if [ -x "$here/$(basename "$b" .exe).sh" ]; then
    bash "$here/$(basename "$b" .exe).sh" "$build" "$b" || rc=$?
  else
    (cd "$build/bin" && "$here/../cmake/wine-run.sh" "$b") || rc=$?
  fi
done
exit $rc
