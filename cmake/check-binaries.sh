#!/usr/bin/env bash
# Checks every built Windows binary: no MinGW runtime DLL among its imports,
# and GXClnRD.dll exports exactly the names of GXClnRD.def, undecorated.
# The shipped binaries (GXClnRD.dll, gxhost.exe) are also checked for what a
# release needs:
#   - ASLR with high-entropy addresses and DEP (DYNAMIC_BASE,
#     HIGH_ENTROPY_VA, NX_COMPAT);
#   - a version resource equal to the project's version, in the fixed part and
#     in the FileVersion/ProductVersion strings, and the image version
#     major.minor;
#   - stripped, with a GNU debug link to NAME.debug beside it whose CRC-32
#     matches that file, and a CodeView (RSDS) debug directory record;
#   - no time stamp anywhere a linker or resource compiler writes one (file
#     header, export directory, resource directory, debug directory).
#
#   check-binaries.sh BIN_DIR GXClnRD.def VERSION
set -u
bin=${1:?bin dir}
def=${2:?GXClnRD.def}
version=${3:?project version (x.y.z)}
objdump=x86_64-w64-mingw32-objdump
windres=x86_64-w64-mingw32-windres
rc=0
n=0
fail() { echo "FAIL: $*"; rc=1; }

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

# CRC-32 of a file as 8 hex digits, little-endian as the debug link stores it
# (gzip's trailer holds the same CRC-32 of the uncompressed data).
crc32_le() { gzip -c "$1" | tail -c8 | head -c4 | od -An -tx1 | tr -d ' \n'; }

check_shipped() {
  local f=$1 name base p fixed rc_before=$rc
  name=$(basename "$f")
  base=${name%.*}
  p=$($objdump -p "$f")

  for flag in DYNAMIC_BASE HIGH_ENTROPY_VA NX_COMPAT; do
    grep -qE "^[[:space:]]+$flag\$" <<<"$p" || fail "$name: $flag not set"
  done

  local major minor patch
  IFS=. read -r major minor patch <<<"$version"
  grep -qE "^MajorImageVersion[[:space:]]+$major\$" <<<"$p" &&
    grep -qE "^MinorImageVersion[[:space:]]+$minor\$" <<<"$p" ||
    fail "$name: image version is not $major.$minor"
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

  local sections
  sections=$($objdump -h "$f" | awk '/^ +[0-9]+ /{print $2}')
  if grep -q '^\.debug_' <<<"$sections"; then
    fail "$name: not stripped (debug sections in the shipped file)"
  fi
  grep -q 'symbols stripped' <<<"$p" || fail "$name: symbol table not stripped"
  if ! grep -qx '.gnu_debuglink' <<<"$sections"; then
    fail "$name: no GNU debug link"
  else
    # Section contents: the file name, NUL padding to 4 bytes, the CRC-32.
    local hex linkname linkcrc
    hex=$($objdump -s -j .gnu_debuglink "$f" |
          awk '/^ [0-9a-f]+ /{for (i = 2; i <= 5; i++) if ($i ~ /^[0-9a-f]+$/ && length($i) <= 8 && length($i) % 2 == 0) printf "%s", $i}')
    linkname=$(printf "$(awk '{for (i = 1; i < length($0); i += 2) { b = substr($0, i, 2)
                                     if (b == "00") exit; printf "\\x%s", b }}' <<<"$hex")")
    linkcrc=${hex: -8}
    if [ "$linkname" != "$base.debug" ]; then
      fail "$name: debug link names '$linkname', not $base.debug"
    elif [ ! -f "$bin/$base.debug" ]; then
      fail "$name: $base.debug missing beside it"
    elif [ "$(crc32_le "$bin/$base.debug")" != "$linkcrc" ]; then
      fail "$name: the CRC-32 in its debug link does not match $base.debug"
    elif ! $objdump -h "$bin/$base.debug" | grep -q ' \.debug_line '; then
      fail "$name: $base.debug holds no line table"
    fi
  fi
  grep -qE '^[[:space:]]+[0-9]+[[:space:]]+CodeView ' <<<"$p" &&
    grep -qE 'format RSDS signature [0-9a-f]{32}' <<<"$p" ||
    fail "$name: no CodeView (RSDS) debug directory record"

  grep -qE '^Time/Date[[:space:]]+Thu Jan  1 00:00:00 1970$' <<<"$p" ||
    fail "$name: time stamp in the file header: $(grep -m1 '^Time/Date' <<<"$p")"
  if grep -q '^Time/Date stamp' <<<"$p"; then
    grep -qE '^Time/Date stamp[[:space:]]+0$' <<<"$p" || fail "$name: time stamp in the export directory"
  fi
  if grep -E 'Table: Char: [0-9]+, Time: ' <<<"$p" | grep -vq 'Time: 00000000'; then
    fail "$name: time stamp in the resource directory"
  fi
  # Debug directory entries: Characteristics, then TimeDateStamp.
  local dd
  dd=$($objdump -s -j .buildid "$f" 2>/dev/null | awk '/^ [0-9a-f]+ /{print $3; exit}')
  [ "$dd" = "00000000" ] || fail "$name: time stamp in the debug directory ($dd)"
  [ $rc -eq $rc_before ] && echo "$name: version $version, image $major.$minor, ASLR/high-entropy/DEP, stripped, debug link $base.debug, no time stamp"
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
