#!/usr/bin/env bash
# bench/run.sh calls this for bench_throughput.exe: BUILD_DIR EXE.
exec bash "$(dirname "$0")/throughput/run.sh" "$@"
