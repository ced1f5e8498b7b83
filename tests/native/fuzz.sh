#!/usr/bin/env bash
# Runs the frame-assembly fuzzer for SECONDS seconds.
#   fuzz.sh BUILD_DIR SECONDS
# The working corpus lives in BUILD_DIR/fuzz-corpus and starts from the
# committed seeds; crashes are written to BUILD_DIR/fuzz-artifacts/. The last
# lines show the executions done ("Done N runs in S second(s)").
set -eu
build=$(cd "${1:?build dir}" && pwd)
seconds=${2:-600}
here=$(cd "$(dirname "$0")" && pwd)
fuzzer="$build/tests/native/framereader_fuzz"
[ -x "$fuzzer" ] || { echo "fuzz.sh: $fuzzer not built (make native)" >&2; exit 2; }
mkdir -p "$build/fuzz-corpus" "$build/fuzz-artifacts"
exec "$fuzzer" -max_total_time="$seconds" -timeout=10 -detect_leaks=0 -print_final_stats=1 \
  -artifact_prefix="$build/fuzz-artifacts/" "$build/fuzz-corpus" "$here/corpus"
