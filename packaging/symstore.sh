#!/usr/bin/env bash
# Files a shipped binary and its PDB into a symbol-store folder, in the layout
# that Windows debuggers (WinDbg, Visual Studio, through _NT_SYMBOL_PATH) look
# up:
#   STORE/NAME.pdb/<GUID><age>/NAME.pdb              by the binary's CodeView record
#   STORE/NAME.dll/<TimeDateStamp><SizeOfImage>/NAME.dll   by its file header
# GUID as 32 upper-case hex digits, age, SizeOfImage in hex; TimeDateStamp as
# 8 hex digits (the build's hash: the binaries carry no time).
#   symstore.sh STORE BINARY PDB [BINARY PDB]...
# Refuses a PDB whose GUID and age are not the binary's.
set -eu
store=${1:?symbol store folder}
shift
[ $# -ge 2 ] && [ $(( $# % 2 )) -eq 0 ] || { echo "usage: symstore.sh STORE BINARY PDB..." >&2; exit 2; }
. "$(dirname "$0")/../cmake/llvm-tools.sh"
llvm=$GX_LLVM_BIN
while [ $# -gt 0 ]; do
  bin=$1 pdb=$2
  shift 2
  h=$("$llvm/llvm-readobj" --file-headers --coff-debug-directory "$bin")
  ts=$(sed -n 's/^  TimeDateStamp: .*(0x\([0-9A-Fa-f]*\))$/\1/p' <<<"$h" | head -1)
  size=$(sed -n 's/^  SizeOfImage: //p' <<<"$h")
  guid=$(sed -n 's/^      PDBGUID: {\(.*\)}$/\1/p' <<<"$h")
  age=$(sed -n 's/^      PDBAge: //p' <<<"$h")
  [ -n "$ts" ] && [ -n "$size" ] && [ -n "$guid" ] && [ -n "$age" ] ||
    { echo "symstore: $bin has no time stamp, image size or CodeView record" >&2; exit 1; }
  s=$("$llvm/llvm-pdbutil" dump -summary "$pdb")
  grep -qxF "  GUID: {$guid}" <<<"$s" && grep -qxF "  Age: $age" <<<"$s" ||
    { echo "symstore: $pdb is not the PDB of $bin" >&2; exit 1; }
  name=$(basename "$bin")
  pdbname=$(basename "$pdb")
  binkey=$(printf '%08X%x' $((16#$ts)) "$size")
  pdbkey=$(printf '%s%X' "$(tr -d '-' <<<"$guid" | tr a-f A-F)" "$age")
  mkdir -p "$store/$name/$binkey" "$store/$pdbname/$pdbkey"
  cp "$bin" "$store/$name/$binkey/$name"
  cp "$pdb" "$store/$pdbname/$pdbkey/$pdbname"
  echo "symstore: $name/$binkey $pdbname/$pdbkey"
done
