#!/usr/bin/env bash
# Two builds of the same sources, each from its own copy of the source tree at
# a different path and in a fresh build tree at a different depth, must give
# byte-identical shipped binaries and PDBs. Only GXClnRD.dll's targets are
# built, so the check stays cheap.
#   reproducible.sh SOURCE_DIR WORK_DIR [REFERENCE_BIN_DIR]
# With REFERENCE_BIN_DIR (the main build's bin/), its GXClnRD.dll and
# GXClnRD.pdb must be the same bytes as well: the DLL the tests run is the DLL
# anyone rebuilds.
set -u
src=${1:?source dir}
work=${2:?work dir}
ref=${3:-}
jobs=${GX_REPRO_JOBS:-2}
rm -rf "$work"
one="$work/one/GXClnRD"
two="$work/elsewhere/two/src"
mkdir -p "$one" "$two"
# The files git tracks (a clean clone's), or the whole tree outside git.
copy_sources() {
  if git -C "$src" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    (cd "$src" && git ls-files -z --cached --others --exclude-standard | xargs -0 tar cf - 2>/dev/null) | tar xf - -C "$1"
  else
    (cd "$src" && tar cf - --exclude='./build*' .) | tar xf - -C "$1"
  fi
}
rc=0
for pair in "$one:$one/build" "$two:$two/out/b"; do
  s=${pair%%:*} b=${pair#*:}
  copy_sources "$s"
  if ! cmake -S "$s" -B "$b" -DCMAKE_TOOLCHAIN_FILE="$s/cmake/mingw-w64-x86_64.cmake" \
       -DCMAKE_BUILD_TYPE=Release >"$work/$(basename "$(dirname "$s")").configure.log" 2>&1; then
    echo "FAIL: configure of $b (see $work/*.configure.log)"; exit 1
  fi
  if ! cmake --build "$b" -j"$jobs" --target GXClnRD >"$work/$(basename "$(dirname "$s")").build.log" 2>&1; then
    echo "FAIL: build in $b (see $work/*.build.log)"; exit 1
  fi
done
a="$one/build/bin"
b="$two/out/b/bin"
for f in GXClnRD.dll GXClnRD.pdb; do
  if cmp -s "$a/$f" "$b/$f"; then
    echo "same: $f $(sha256sum < "$a/$f" | cut -c1-16) ($(stat -c %s "$a/$f") bytes)"
  else
    echo "FAIL: $f differs between $a and $b:"
    cmp -l "$a/$f" "$b/$f" | head -5
    rc=1
  fi
done
if [ -n "$ref" ]; then
  for f in GXClnRD.dll GXClnRD.pdb; do
    if cmp -s "$a/$f" "$ref/$f"; then
      echo "same: $f of the main build"
    else
      echo "FAIL: $ref/$f differs from a fresh build of the same sources"
      rc=1
    fi
  done
fi
[ $rc -eq 0 ] && rm -rf "$work"
exit $rc
