#!/usr/bin/env bash
# Two builds of the same sources in fresh build trees at different paths must
# give byte-identical shipped binaries and debug files. Only GXClnRD.dll's
# targets are built, so the check stays cheap.
#   reproducible.sh SOURCE_DIR WORK_DIR [REFERENCE_BIN_DIR]
# With REFERENCE_BIN_DIR (the main build's bin/), its GXClnRD.dll must be the
# same bytes as well: the DLL the tests run is the DLL anyone rebuilds.
set -u
src=${1:?source dir}
work=${2:?work dir}
ref=${3:-}
jobs=${GX_REPRO_JOBS:-2}
rm -rf "$work"
mkdir -p "$work/one" "$work/elsewhere/two"
rc=0
for b in "$work/one/build" "$work/elsewhere/two/b"; do
  if ! cmake -S "$src" -B "$b" -DCMAKE_TOOLCHAIN_FILE="$src/cmake/mingw-w64-x86_64.cmake" \
       -DCMAKE_BUILD_TYPE=Release >"$b.configure.log" 2>&1; then
    echo "FAIL: configure of $b (see $b.configure.log)"; exit 1
  fi
  if ! cmake --build "$b" -j"$jobs" --target GXClnRD >"$b.build.log" 2>&1; then
    echo "FAIL: build in $b (see $b.build.log)"; exit 1
  fi
done
a="$work/one/build/bin"
b="$work/elsewhere/two/b/bin"
for f in GXClnRD.dll GXClnRD.debug; do
  if cmp -s "$a/$f" "$b/$f"; then
    echo "same: $f $(sha256sum < "$a/$f" | cut -c1-16) ($(stat -c %s "$a/$f") bytes)"
  else
    echo "FAIL: $f differs between $a and $b:"
    cmp -l "$a/$f" "$b/$f" | head -5
    rc=1
  fi
done
if [ -n "$ref" ]; then
  if cmp -s "$a/GXClnRD.dll" "$ref/GXClnRD.dll"; then
    echo "same: GXClnRD.dll of the main build"
  else
    echo "FAIL: $ref/GXClnRD.dll differs from a fresh build of the same sources"
    rc=1
  fi
fi
[ $rc -eq 0 ] && rm -rf "$work"
exit $rc
