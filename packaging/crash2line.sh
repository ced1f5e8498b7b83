#!/usr/bin/env bash
# Turns crash addresses in GXClnRD.dll (or gxhost.exe) into function, source
# file and line, with the release's PDB.
#
#   crash2line.sh MODULE OFFSET...
#   crash2line.sh MODULE ADDRESS@LOADBASE...
#
# MODULE is the crashed release's GXClnRD.dll: the shipped file, or its copy
# in the symbol store (symbols/GXClnRD.dll/<key>/GXClnRD.dll). Its PDB is the
# one whose GUID and age its debug directory names: looked up in the symbol
# store this script lies in (symbols/GXClnRD.pdb/<GUID><age>/), in
# GX_SYMBOLS if set, or beside MODULE.
# OFFSET is the fault offset within the module, as Windows reports it (Event
# Viewer, Application log, event 1000: "Fault offset: 0x000000000000b0d4").
# ADDRESS@LOADBASE is an absolute address from a dump or a stack trace with the
# base the module was loaded at in that process (ASLR moves it on every boot),
# e.g. 0x7ffb1234b0d4@0x7ffb12340000. Both are hexadecimal.
#
# Needs llvm-symbolizer and llvm-readobj (Debian: llvm-19). Source paths
# print as /GXClnRD/..., the root of the source tree of the release's commit.
set -eu
usage="usage: crash2line.sh MODULE OFFSET|ADDRESS@LOADBASE..."
module=${1:?$usage}
shift
[ $# -gt 0 ] || { echo "$usage" >&2; exit 2; }
tool() {
  local t
  for t in "${GX_LLVM_BIN:-/usr/lib/llvm-19/bin}/$1" "$1-19" "$1"; do
    command -v "$t" >/dev/null 2>&1 && { echo "$t"; return; }
  done
  echo "crash2line: $1 not found (Debian: apt-get install llvm-19)" >&2; exit 1
}
readobj=$(tool llvm-readobj)
symbolizer=$(tool llvm-symbolizer)
h=$("$readobj" --file-headers --coff-debug-directory "$module")
base=$(sed -n 's/^  ImageBase: //p' <<<"$h")
guid=$(sed -n 's/^      PDBGUID: {\(.*\)}$/\1/p' <<<"$h" | tr -d '-')
age=$(sed -n 's/^      PDBAge: //p' <<<"$h")
pdbname=$(sed -n 's/^      PDBFileName: //p' <<<"$h")
[ -n "$base" ] && [ -n "$guid" ] || { echo "crash2line: $module has no image base or CodeView record" >&2; exit 1; }
key=$guid$(printf '%X' "$age")
pdb=""
for d in "$(cd "$(dirname "$0")" && pwd)" "${GX_SYMBOLS:-}"; do
  [ -n "$d" ] && [ -f "$d/$pdbname/$key/$pdbname" ] && { pdb="$d/$pdbname/$key/$pdbname"; break; }
done
[ -n "$pdb" ] || [ ! -f "$(dirname "$module")/$pdbname" ] || pdb="$(dirname "$module")/$pdbname"
[ -n "$pdb" ] || { echo "crash2line: no $pdbname/$key (the PDB of $module)" >&2; exit 1; }
# llvm-symbolizer reads the PDB that lies beside the module under the name
# its debug directory gives.
t=$(mktemp -d)
trap 'rm -rf "$t"' EXIT
ln -s "$(cd "$(dirname "$module")" && pwd)/$(basename "$module")" "$t/$(basename "$module")"
ln -s "$(cd "$(dirname "$pdb")" && pwd)/$pdbname" "$t/$pdbname"
addrs=()
for a in "$@"; do
  case "$a" in
  *@*) off=$(( ${a%@*} - ${a#*@} )) ;;
  *)   off=$(( a )) ;;
  esac
  if [ "$off" -lt 0 ]; then
    echo "crash2line: $a lies below its load base" >&2; exit 2
  fi
  addrs+=("$(printf '0x%x' $(( base + off )))")
done
"$symbolizer" --output-style=GNU -p -f -C -i --obj="$t/$(basename "$module")" "${addrs[@]}" | grep -v '^$'
