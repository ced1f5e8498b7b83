#!/usr/bin/env bash
# The product's folders must depend on each other without a cycle: a folder
# may include another folder's headers only where that folder does not, by
# any path, include it back. Prints the edges (folder -> folder it includes)
# and fails, naming the loop, when they hold a cycle or when a product folder
# includes the tests, the tools or the benchmark.
# Usage: dependency-tree.sh [source tree]
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/../.." && pwd)}
cd "$root"
product=(log system bridge forked front)
edges=$(for dir in "${product[@]}"; do
          grep -ho '#include "[a-z]*/' "$dir"/* 2>/dev/null | sed 's/#include "//; s#/$##' |
            sort -u | sed "s/^/$dir /" || true
        done | awk '$1 != $2')
echo "$edges"
if grep -E ' (tests|tools|bench)$' <<<"$edges"; then
  echo "FAIL: a product folder includes the tests, the tools or the benchmark" >&2
  exit 1
fi
# tsort names the members of a loop on standard error and fails.
if ! out=$(tsort <<<"$edges" 2>&1 >/dev/null) || [ -n "$out" ]; then
  echo "FAIL: the folders depend on each other in a cycle:" >&2
  echo "$out" >&2
  exit 1
fi
echo "ok: no cycle between ${product[*]}"
