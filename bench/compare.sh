#!/usr/bin/env bash
# Sets benchmark runs side by side. Runs are labels under docs/bench/ or folders.
#   bench/compare.sh RUN              the main table of one run (bench/headline.tsv)
#   bench/compare.sh BEFORE AFTER     the main table of both, then every figure of
#                                     their summary.csv joined by its key, with the
#                                     ratio AFTER / BEFORE; into
#                                     docs/bench/compare-BEFORE-AFTER/compare.md,
#                                     with the plots (BEFORE drawn dashed)
set -u
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
run() { if [ -d "$1" ]; then (cd "$1" && pwd); else echo "$root/docs/bench/$1"; fi; }
a=$(run "${1:?run}")
b=${2:+$(run "$2")}
for d in "$a" ${b:+"$b"}; do
  [ -s "$d/summary.csv" ] || { echo "compare: no $d/summary.csv" >&2; exit 1; }
done

# table HEADLINE_ONLY: reads the headline, then summary.csv of each run.
table() {
  awk -v only="$1" -v A="$(basename "$a")" -v B="${b:+$(basename "$b")}" '
    function cell(m, lo, hi) { return sprintf("%.4g (%.4g..%.4g)", m, lo, hi) }
    FILENAME ~ /headline/ {
      if ($0 !~ /^#/ && split($0, f, "\t") >= 2) { what[f[1]] = f[2]; target[f[1]] = f[3]; head[++nh] = f[1] }
      next
    }
    FNR == 1 { ++file; next }
    { split($0, c, ","); k = c[1]; unit[k] = c[2]; if (!(k in seen)) { seen[k]; key[++nk] = k } }
    file == 1 { ca[k] = cell(c[3], c[4], c[5]); ma[k] = c[3] }
    file == 2 { cb[k] = cell(c[3], c[4], c[5]); mb[k] = c[3] }
    function ratio(k) { return (k in ma) && (k in mb) && ma[k] != 0 ? sprintf("%.3g", mb[k] / ma[k]) : "" }
    END {
      if (only) {
        if (B == "") {
          printf "| figure | %s | target |\n|---|---|---|\n", A
          for (i = 1; i <= nh; ++i) printf "| %s | %s | %s |\n", what[head[i]], ca[head[i]], target[head[i]]
        } else {
          printf "| figure | %s | %s | %s / %s | target |\n|---|---|---|---|---|\n", A, B, B, A
          for (i = 1; i <= nh; ++i) { k = head[i]; printf "| %s | %s | %s | %s | %s |\n", what[k], ca[k], cb[k], ratio(k), target[k] }
        }
        exit
      }
      printf "| figure | unit | %s | %s | %s / %s |\n|---|---|---|---|---|\n", A, B, B, A
      for (i = 1; i <= nk; ++i) { k = key[i]; printf "| %s | %s | %s | %s | %s |\n", k, unit[k], ca[k], cb[k], ratio(k) }
    }' "$here/headline.tsv" "$a/summary.csv" ${b:+"$b/summary.csv"}
}

if [ -z "$b" ]; then
  table 1
  exit 0
fi
out=$root/docs/bench/compare-$(basename "$a")-$(basename "$b")
mkdir -p "$out"
{
  echo "# $(basename "$a") and $(basename "$b")"
  echo
  table 1
  echo
  echo "Every figure:"
  echo
  table 0
} | tee "$out/compare.md"
bash "$here/plots.sh" "$b" "$a" "$out"
echo "compare: ${out#"$root"/}/compare.md, plots beside it"
