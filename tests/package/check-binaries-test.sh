#!/usr/bin/env bash
# cmake/check-binaries.sh on broken copies of the built binaries: each fault
# below must give its FAIL line, the broken binary's success line must not
# appear, and a binary that is fine still gets its own, whatever failed
# before it.
#   check-binaries-test.sh BIN_DIR GXClnRD.def VERSION WINDOWS_MIN WORK_DIR
set -u
bin=${1:?bin dir}
def=${2:?GXClnRD.def}
version=${3:?version}
winmin=${4:?oldest Windows}
work=${5:?work dir}
check="$(cd "$(dirname "$0")/../.." && pwd)/cmake/check-binaries.sh"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

le() { od -An -tu"$3" -j "$2" -N "$3" "$1" | tr -d ' '; }
put() {  # FILE OFFSET LEN VALUE: little-endian write
  local i v=$4 s=""
  for ((i = 0; i < $3; i++)); do s+=$(printf '\\%03o' $(( (v >> (8 * i)) & 0xff ))); done
  printf "$s" | dd of="$1" bs=1 seek="$2" conv=notrunc status=none
}
coff() { echo $(( $(le "$1" 60 4) + 4 )); }
opt() { echo $(( $(coff "$1") + 20 )); }
# File offset of an RVA, through the section table.
file_offset() {
  local f=$1 rva=$2 c n o i va vs raw
  c=$(coff "$f"); n=$(le "$f" $((c + 2)) 2); o=$(( $(opt "$f") + $(le "$f" $((c + 16)) 2) ))
  for ((i = 0; i < n; i++)); do
    va=$(le "$f" $((o + 40 * i + 12)) 4); vs=$(le "$f" $((o + 40 * i + 8)) 4); raw=$(le "$f" $((o + 40 * i + 20)) 4)
    if (( rva >= va && rva < va + vs )); then echo $(( raw + rva - va )); return; fi
  done
}
# Offset of the load configuration directory (data directory 10).
load_config() { file_offset "$1" "$(le "$1" $(( $(opt "$1") + 112 + 8 * 10 )) 4)"; }
# Section header of the first section whose name starts with $2.
section_header() {
  local f=$1 c n o i
  c=$(coff "$f"); n=$(le "$f" $((c + 2)) 2); o=$(( $(opt "$f") + $(le "$f" $((c + 16)) 2) ))
  for ((i = 0; i < n; i++)); do
    [ "$(dd if="$f" bs=1 skip=$((o + 40 * i)) count=${#2} status=none)" = "$2" ] && { echo $((o + 40 * i)); return; }
  done
}

# Faults: name | file | what is done to it | the FAIL line expected.
symtab()    { put "$1" $(( $(coff "$1") + 8 )) 4 1024; put "$1" $(( $(coff "$1") + 12 )) 4 1; }
nsyms()     { put "$1" $(( $(coff "$1") + 12 )) 4 3; }
depflags()  { put "$1" $(( $(load_config "$1") + 78 )) 2 0; }
guardflags(){ put "$1" $(( $(load_config "$1") + 144 )) 4 0; }
wx_text()   { local h; h=$(section_header "$1" .text); put "$1" $((h + 36)) 4 $(( $(le "$1" $((h + 36)) 4) | 0x80000000 )); }
shared_data(){ local h; h=$(section_header "$1" .data); put "$1" $((h + 36)) 4 $(( $(le "$1" $((h + 36)) 4) | 0x10000000 )); }
longjmp()   { put "$1" $(( $(load_config "$1") + 144 )) 4 $(( $(le "$1" $(( $(load_config "$1") + 144 )) 4) | 0x10000 )); }
checksum()  { put "$1" $(( $(opt "$1") + 64 )) 4 $(( $(le "$1" $(( $(opt "$1") + 64 )) 4) ^ 0x10 )); }
other_pdb() { cp "$(dirname "$1")/gxhost.pdb" "$(dirname "$1")/GXClnRD.pdb"; }
cases="symtab|GXClnRD.dll|symbol table not stripped
nsyms|gxhost.exe|symbol table not stripped
depflags|GXClnRD.dll|dependent-load flags are not 0x800
guardflags|gxhost.exe|guard flags lack CF_INSTRUMENTED
wx_text|GXClnRD.dll|section .text is writable and executable
shared_data|gxhost.exe|section .data is shared and writable
longjmp|GXClnRD.dll|announce a long-jump table that lists no target
checksum|gxhost.exe|header checksum missing or wrong
other_pdb|GXClnRD.dll|GXClnRD.pdb is not its PDB"

rm -rf "$work"
fresh() {
  rm -rf "$work/bin"; mkdir -p "$work/bin"
  cp "$bin/GXClnRD.dll" "$bin/GXClnRD.pdb" "$bin/gxhost.exe" "$bin/gxhost.pdb" "$work/bin/"
}
success() { grep -q "^$1: version $version, " "$work/out"; }
other() { [ "$1" = GXClnRD.dll ] && echo gxhost.exe || echo GXClnRD.dll; }

while IFS='|' read -r fault file want; do
  fresh
  "$fault" "$work/bin/$file"
  bash "$check" "$work/bin" "$def" "$version" "$winmin" >"$work/out" 2>&1 && fail "$fault: the check passed"
  grep -qF "FAIL: $file: " "$work/out" && grep -F "FAIL: $file: " "$work/out" | grep -qF "$want" ||
    { fail "$fault: no FAIL line '$file: ...$want'"; sed 's/^/  /' "$work/out"; }
  success "$file" && fail "$fault: $file's success line printed although it failed"
  success "$(other "$file")" || fail "$fault: no success line for $(other "$file"), which is fine"
  [ $failures -eq 0 ] && echo "ok: $fault -> $(grep -m1 -F "$want" "$work/out")"
done <<<"$cases"

# Both binaries broken: neither gets a success line.
fresh
symtab "$work/bin/GXClnRD.dll"
nsyms "$work/bin/gxhost.exe"
bash "$check" "$work/bin" "$def" "$version" "$winmin" >"$work/out" 2>&1
for f in GXClnRD.dll gxhost.exe; do
  success "$f" && fail "both broken: $f's success line printed"
done
[ $failures -eq 0 ] && { rm -rf "$work"; echo "passed"; exit 0; }
echo "$failures failure(s)"
exit 1
