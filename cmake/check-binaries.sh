#!/usr/bin/env bash
# Checks every built Windows binary: no MinGW runtime DLL among its imports,
# and GXClnRD.dll exports exactly the names of GXClnRD.def, undecorated.
set -u
bin=${1:?bin dir}
def=${2:?GXClnRD.def}
objdump=x86_64-w64-mingw32-objdump
rc=0
n=0
while IFS= read -r -d '' f; do
  n=$((n + 1))
  bad=$($objdump -p "$f" | sed -n 's/^[[:space:]]*DLL Name: //p' | grep -iE 'libstdc\+\+|libgcc|libwinpthread|msvcp|vcruntime' || true)
  if [ -n "$bad" ]; then
    echo "FAIL: $f imports runtime DLLs: $bad"
    rc=1
  fi
done < <(find "$bin" -type f \( -name '*.exe' -o -name '*.dll' \) -print0)

dll="$bin/GXClnRD.dll"
if [ -f "$dll" ]; then
  want=$(sed -n '/^EXPORTS/,$p' "$def" | sed '1d' | awk '{print $1}' | grep -v '^;' | grep -v '^$' | sort)
  got=$($objdump -p "$dll" | awk '/\[Ordinal\/Name Pointer\] Table/{t=1;next} t&&/^[[:space:]]*\[/{print $NF} t&&/^$/{t=0}' | sort)
  if [ "$want" != "$got" ]; then
    echo "FAIL: GXClnRD.dll exports differ from GXClnRD.def"
    echo "  def: $(echo $want)"
    echo "  dll: $(echo $got)"
    rc=1
  fi
  imports=$($objdump -p "$dll" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr '\n' ' ')
  echo "GXClnRD.dll imports: $imports"
  echo "GXClnRD.dll exports: $(echo $got)"
fi
echo "checked $n binaries"
exit $rc
