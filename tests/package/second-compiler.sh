#!/usr/bin/env bash
# The shipped code builds with the second compiler as well, MinGW-w64 GCC
# (cmake/mingw-w64-x86_64-gcc.cmake): GXClnRD.dll and gxhost.exe, in a fresh
# build tree, and the DLL exports the names of GXClnRD.def. Build only: the
# suite runs on the release's Clang build.
#   second-compiler.sh SOURCE_DIR WORK_DIR
set -u
src=${1:?source dir}
work=${2:?work dir}
jobs=${GX_REPRO_JOBS:-2}
rm -rf "$work"
mkdir -p "$work"
if ! cmake -S "$src" -B "$work/b" -DCMAKE_TOOLCHAIN_FILE="$src/cmake/mingw-w64-x86_64-gcc.cmake" \
     -DCMAKE_BUILD_TYPE=Release >"$work/configure.log" 2>&1; then
  echo "FAIL: configure with GCC:"; tail -20 "$work/configure.log"; exit 1
fi
if ! cmake --build "$work/b" -j"$jobs" --target GXClnRD gxhost >"$work/build.log" 2>&1; then
  echo "FAIL: GCC build:"; grep -E 'error|Error' "$work/build.log" | head -30; exit 1
fi
echo "GCC: $(x86_64-w64-mingw32-gcc-posix -dumpfullversion), $(grep -c 'warning:' "$work/build.log") warning(s)"
grep 'warning:' "$work/build.log" | sort -u | head -20
want=$(sed -n '/^EXPORTS/,$p' "$src/GXClnRD.def" | sed '1d' | awk '$1 !~ /^;/ && NF {print $1}' | sort)
got=$(x86_64-w64-mingw32-objdump -p "$work/b/bin/GXClnRD.dll" |
      awk '/\[Ordinal\/Name Pointer\] Table/{t=1;next} t&&/^[[:space:]]*\[/{print $NF} t&&/^$/{t=0}' | sort)
if [ "$want" != "$got" ]; then
  echo "FAIL: the GCC build's GXClnRD.dll exports $(echo $got), not $(echo $want)"; exit 1
fi
echo "passed: GXClnRD.dll and gxhost.exe built with GCC; exports $(echo $got)"
rm -rf "$work"
