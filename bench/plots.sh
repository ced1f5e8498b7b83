#!/usr/bin/env bash
# Draws the plots of one benchmark run from its data files (gnuplot):
#   bench/plots.sh DIR            DIR/throughput.svg, DIR/rtt.svg, DIR/reply.svg
#   bench/plots.sh DIR BASE OUT   the same with the run BASE drawn dashed beside
#                                 DIR, into the folder OUT
set -u
here=$(cd "$(dirname "$0")" && pwd)
dir=${1:?run folder}
base=${2:-}
outdir=${3:-$dir}
command -v gnuplot >/dev/null || { echo "plots: gnuplot is missing (cmake/prereqs.sh installs it)" >&2; exit 1; }
mkdir -p "$outdir"
vars=""
[ -n "$base" ] && vars="baselabel='$(basename "$base")'; label='$(basename "$dir")';"
rc=0
if [ -s "$dir/throughput-null.dat" ]; then
  b=""; [ -n "$base" ] && [ -s "$base/throughput-null.dat" ] && b="base='$base'; $vars"
  gnuplot -e "dir='$dir'; out='$outdir/throughput.svg'; $b" "$here/plots/throughput.gp" || rc=1
fi
for f in rtt reply; do
  [ -s "$dir/$f.dat" ] || continue
  title="SYNC round trip, all rounds together"
  [ $f = reply ] && title="OPEN, a 64-byte frame and the engine reply OK, all rounds together"
  b=""; [ -n "$base" ] && [ -s "$base/$f.dat" ] && b="base='$base/$f.dat'; $vars"
  gnuplot -e "file='$dir/$f.dat'; out='$outdir/$f.svg'; title='$title'; $b" "$here/plots/rtt.gp" || rc=1
done
exit $rc
