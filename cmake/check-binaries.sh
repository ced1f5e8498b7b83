#!/usr/bin/env bash
# Checks every built Windows binary: no MinGW runtime DLL among its imports,
# and GXClnRD.dll exports exactly the names of GXClnRD.def, undecorated.
# The shipped binaries (GXClnRD.dll, gxhost.exe) are also checked for what a
# release needs:
#   - hardening: ASLR with high-entropy addresses and DEP (DYNAMIC_BASE,
#     HIGH_ENTROPY_VA, NX_COMPAT), Control Flow Guard (GUARD_CF and a load
#     configuration whose guard flags say the code is instrumented with a
#     function table and announce no empty long-jump table, and whose guard
#     pointers are set), the dependent-load
#     flags (imports from System32 only), CET shadow-stack compatible, no
#     section both writable and executable, no shared writable section;
#   - a version resource equal to the project's version, in the fixed part and
#     in the FileVersion/ProductVersion strings, the image version
#     major.minor, and the OS and subsystem versions of the oldest Windows;
#   - stripped (no debug sections, no COFF symbol table), with a CodeView
#     record naming NAME.pdb, a NAME.pdb beside it whose GUID and age are the
#     record's and which holds the project's source files;
#   - no time in the file header nor the debug directory (a reproducible-build
#     hash instead), none in the export and resource directories;
#   - a file length that is a multiple of 8 and a correct header checksum
#     (signing tools then agree about it).
#
#   check-binaries.sh BIN_DIR GXClnRD.def VERSION WINDOWS_MIN
set -u
bin=${1:?bin dir}
def=${2:?GXClnRD.def}
version=${3:?project version (x.y.z)}
winmin=${4:?oldest Windows version (major.minor)}
. "$(dirname "$0")/llvm-tools.sh"
readobj=$GX_LLVM_BIN/llvm-readobj
pdbutil=$GX_LLVM_BIN/llvm-pdbutil
objdump=x86_64-w64-mingw32-objdump
windres=x86_64-w64-mingw32-windres
rc=0
n=0
failures=0   # of the binary being checked
fail() { echo "FAIL: $*"; rc=1; failures=$((failures + 1)); }

while IFS= read -r -d '' f; do
  n=$((n + 1))
  bad=$($objdump -p "$f" | sed -n 's/^[[:space:]]*DLL Name: //p' | grep -iE 'libstdc\+\+|libgcc|libwinpthread|msvcp|vcruntime' || true)
  if [ -n "$bad" ]; then
    fail "$f imports runtime DLLs: $bad"
  fi
done < <(find "$bin" -type f \( -name '*.exe' -o -name '*.dll' \) -print0)

dll="$bin/GXClnRD.dll"
if [ -f "$dll" ]; then
  want=$(sed -n '/^EXPORTS/,$p' "$def" | sed '1d' | awk '{print $1}' | grep -v '^;' | grep -v '^$' | sort)
  got=$($objdump -p "$dll" | awk '/\[Ordinal\/Name Pointer\] Table/{t=1;next} t&&/^[[:space:]]*\[/{print $NF} t&&/^$/{t=0}' | sort)
  if [ "$want" != "$got" ]; then
    fail "GXClnRD.dll exports differ from GXClnRD.def"
    echo "  def: $(echo $want)"
    echo "  dll: $(echo $got)"
  fi
  imports=$($objdump -p "$dll" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr '\n' ' ')
  echo "GXClnRD.dll imports: $imports"
  echo "GXClnRD.dll exports: $(echo $got)"
fi

# Little-endian unsigned integer of LEN bytes at OFFSET of a file.
le() { od -An -tu"$3" -j "$2" -N "$3" "$1" | tr -d ' '; }
# The COFF file header starts after the "PE\0\0" signature at e_lfanew.
coff_header() { echo $(( $(le "$1" 60 4) + 4 )); }

# The hardening of a PE image: flags, load configuration, sections.
check_hardening() {
  local f=$1 name=$2 h=$3 lc sections dbg
  grep -qE '^[[:space:]]+IMAGE_DLL_CHARACTERISTICS_GUARD_CF ' <<<"$h" || fail "$name: GUARD_CF not set"
  lc=$($readobj --coff-load-config "$f" 2>&1)
  if ! grep -qE '^  Size: 0x' <<<"$lc"; then
    fail "$name: no load configuration directory"
  else
    grep -qE '^    CF_INSTRUMENTED ' <<<"$lc" && grep -qE '^    CF_FUNCTION_TABLE_PRESENT ' <<<"$lc" ||
      fail "$name: the load configuration's guard flags lack CF_INSTRUMENTED or CF_FUNCTION_TABLE_PRESENT"
    grep -qE '^  GuardCFFunctionCount: [1-9]' <<<"$lc" || fail "$name: empty guard function table"
    # An empty long-jump table that the flags announce would make every
    # long jump fail where Windows checks them.
    grep -qE '^    CF_LONGJUMP_TABLE_PRESENT ' <<<"$lc" && grep -qE '^  GuardLongJumpTargetCount: 0$' <<<"$lc" &&
      fail "$name: the guard flags announce a long-jump table that lists no target"
    grep -qE '^  GuardCFCheckFunction: 0x[0-9A-Fa-f]*[1-9A-Fa-f]' <<<"$lc" &&
      grep -qE '^  GuardCFCheckDispatch: 0x[0-9A-Fa-f]*[1-9A-Fa-f]' <<<"$lc" ||
      fail "$name: guard check or dispatch pointer not set"
    grep -qE '^  DependentLoadFlags: 0x800$' <<<"$lc" ||
      fail "$name: dependent-load flags are not 0x800 (System32): $(grep -m1 DependentLoadFlags <<<"$lc")"
  fi
  dbg=$($readobj --coff-debug-directory "$f" 2>&1)
  grep -qE '^      IMAGE_DLL_CHARACTERISTICS_EX_CET_COMPAT ' <<<"$dbg" || fail "$name: not marked CET compatible"
  # Section name and characteristics: IMAGE_SCN_MEM_SHARED 0x10000000,
  # _EXECUTE 0x20000000, _WRITE 0x80000000.
  sections=$($readobj --sections "$f" | awk '/^    Name: /{n=$2} /^    Characteristics \[/{gsub(/[()]/, "", $NF); print n, $NF}')
  [ -n "$sections" ] || fail "$name: no sections read"
  local s c
  while read -r s c; do
    [ -n "$s" ] || continue
    (( (c & 0xA0000000) == 0xA0000000 )) && fail "$name: section $s is writable and executable"
    (( (c & 0x90000000) == 0x90000000 )) && fail "$name: section $s is shared and writable"
  done <<<"$sections"
}

# The PDB named by the CodeView record, beside the binary, is the one linked
# with it (GUID and age) and holds line information for the project's files.
check_pdb() {
  local f=$1 name=$2 base=$3 dbg guid age pdbname pdb sum
  dbg=$($readobj --coff-debug-directory "$f" 2>&1)
  guid=$(sed -n 's/^      PDBGUID: //p' <<<"$dbg")
  age=$(sed -n 's/^      PDBAge: //p' <<<"$dbg")
  pdbname=$(sed -n 's/^      PDBFileName: //p' <<<"$dbg")
  if [ -z "$guid" ]; then
    fail "$name: no CodeView (RSDS) debug directory record"; return
  fi
  [ "$pdbname" = "$base.pdb" ] || fail "$name: the CodeView record names '$pdbname', not $base.pdb"
  pdb="$bin/$base.pdb"
  [ -f "$pdb" ] || { fail "$name: $base.pdb missing beside it"; return; }
  sum=$($pdbutil dump -summary "$pdb" 2>&1)
  grep -qxF "  GUID: $guid" <<<"$sum" && grep -qxF "  Age: $age" <<<"$sum" ||
    fail "$name: $base.pdb is not its PDB (binary: GUID $guid age $age; PDB: $(grep -E '^  (GUID|Age):' <<<"$sum" | tr -s ' \n' ' '))"
  grep -qxF '  Has Debug Info: true' <<<"$sum" || fail "$name: $base.pdb holds no debug information"
  $pdbutil dump -files "$pdb" 2>/dev/null | grep -qE '^ *- \(MD5: [0-9A-F]+\) /GXClnRD/[a-z]+/[A-Za-z]+\.cpp$' ||
    fail "$name: $base.pdb lists no source file of the project under /GXClnRD/"
}

check_shipped() {
  local f=$1 name base p h fixed
  failures=0
  name=$(basename "$f")
  base=${name%.*}
  p=$($objdump -p "$f")
  h=$($readobj --file-headers "$f" 2>&1)

  for flag in DYNAMIC_BASE HIGH_ENTROPY_VA NX_COMPAT; do
    grep -qE "^[[:space:]]+$flag\$" <<<"$p" || fail "$name: $flag not set"
  done
  check_hardening "$f" "$name" "$h"

  local major minor patch wmajor wminor
  IFS=. read -r major minor patch <<<"$version"
  IFS=. read -r wmajor wminor <<<"$winmin"
  grep -qE "^MajorImageVersion[[:space:]]+$major\$" <<<"$p" &&
    grep -qE "^MinorImageVersion[[:space:]]+$minor\$" <<<"$p" ||
    fail "$name: image version is not $major.$minor"
  for v in OperatingSystem Subsystem; do
    grep -qE "^  Major${v}Version: $wmajor\$" <<<"$h" && grep -qE "^  Minor${v}Version: $wminor\$" <<<"$h" ||
      fail "$name: $v version is not $winmin"
  done
  local res
  res=$($windres -i "$f" -O rc 2>/dev/null)
  if ! grep -q VERSIONINFO <<<"$res"; then
    fail "$name: no version resource"
  else
    fixed="$major, $minor, $patch, 0"
    grep -qE "^ FILEVERSION $fixed\$" <<<"$res" || fail "$name: FILEVERSION is not $fixed"
    grep -qE "^ PRODUCTVERSION $fixed\$" <<<"$res" || fail "$name: PRODUCTVERSION is not $fixed"
    grep -qF "VALUE \"FileVersion\", \"$version\"" <<<"$res" || fail "$name: FileVersion string is not $version"
    grep -qF "VALUE \"ProductVersion\", \"$version\"" <<<"$res" || fail "$name: ProductVersion string is not $version"
    grep -qF "VALUE \"OriginalFilename\", \"$name\"" <<<"$res" || fail "$name: OriginalFilename is not $name"
  fi

  local sections coff symptr nsyms
  sections=$($objdump -h "$f" | awk '/^ +[0-9]+ /{print $2}')
  if grep -q '^\.debug_' <<<"$sections"; then
    fail "$name: not stripped (debug sections in the shipped file)"
  fi
  # PointerToSymbolTable and NumberOfSymbols of the COFF file header (the
  # old "local symbols stripped" flag says nothing about them).
  coff=$(coff_header "$f")
  symptr=$(le "$f" $((coff + 8)) 4)
  nsyms=$(le "$f" $((coff + 12)) 4)
  [ "$symptr" = 0 ] && [ "$nsyms" = 0 ] ||
    fail "$name: symbol table not stripped (PointerToSymbolTable $symptr, NumberOfSymbols $nsyms)"
  check_pdb "$f" "$name" "$base"

  # The file header's and the debug directory's "time" is the build's hash.
  grep -qF 'This is a reproducible build file hash, not a timestamp' <<<"$p" ||
    fail "$name: time stamp in the file header: $(grep -m1 '^Time/Date' <<<"$p")"
  $readobj --coff-debug-directory "$f" | grep -qE '^    Type: Repro ' ||
    fail "$name: no reproducible-build entry in the debug directory"
  if grep -q '^Time/Date stamp' <<<"$p"; then
    grep -qE '^Time/Date stamp[[:space:]]+0$' <<<"$p" || fail "$name: time stamp in the export directory"
  fi
  if grep -E 'Table: Char: [0-9]+, Time: ' <<<"$p" | grep -vq 'Time: 00000000'; then
    fail "$name: time stamp in the resource directory"
  fi
  local size sum
  size=$(stat -c %s "$f")
  (( size % 8 == 0 )) || fail "$name: file length $size is not a multiple of 8"
  # The header checksum is set and is the file's (osslsigncode computes it;
  # it says "invalid PE checksum" otherwise).
  sum=$(osslsigncode verify -in "$f" 2>&1)
  if grep -q 'invalid PE checksum' <<<"$sum" || ! grep -qE 'PE checksum *: *0*[1-9A-F][0-9A-F]*$' <<<"$sum"; then
    fail "$name: header checksum missing or wrong: $(grep 'PE checksum' <<<"$sum" | tr -s ' \n' ' ')"
  fi
  [ $failures -eq 0 ] &&
    echo "$name: version $version, image $major.$minor, Windows $winmin, ASLR/high-entropy/DEP/CFG/CET, System32 imports, stripped, $base.pdb matches, no time stamp"
}

for f in "$bin/GXClnRD.dll" "$bin/gxhost.exe"; do
  if [ -f "$f" ]; then
    check_shipped "$f"
  else
    fail "$f missing"
  fi
done

echo "checked $n binaries"
exit $rc
