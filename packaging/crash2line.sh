#!/usr/bin/env bash
# Turns crash addresses in GXClnRD.dll (or gxhost.exe) into function, source
# file and line, with the release's debug file.
#
#   crash2line.sh GXClnRD.debug OFFSET...
#   crash2line.sh GXClnRD.debug ADDRESS@LOADBASE...
#
# OFFSET is the fault offset within the module, as Windows reports it (Event
# Viewer, Application log, event 1000: "Fault offset: 0x000000000000b0d4").
# ADDRESS@LOADBASE is an absolute address from a dump or a stack trace with the
# base the module was loaded at in that process (ASLR moves it on every boot),
# e.g. 0x7ffb1234b0d4@0x7ffb12340000. Both are hexadecimal.
#
# The debug file records the image's preferred base; the address looked up is
# that base plus the offset. Needs x86_64-w64-mingw32-addr2line and -objdump
# (Debian: binutils-mingw-w64-x86-64). Source paths print as /GXClnRD/..., the
# root of the source tree of the release's commit.
set -eu
debug=${1:?usage: crash2line.sh FILE.debug OFFSET|ADDRESS@LOADBASE...}
shift
[ $# -gt 0 ] || { echo "usage: crash2line.sh FILE.debug OFFSET|ADDRESS@LOADBASE..." >&2; exit 2; }
base=$(x86_64-w64-mingw32-objdump -p "$debug" | awk '/^ImageBase/{print $2}')
[ -n "$base" ] || { echo "crash2line: no image base in $debug" >&2; exit 1; }
addrs=()
for a in "$@"; do
  case "$a" in
  *@*) off=$(( ${a%@*} - ${a#*@} )) ;;
  *)   off=$(( a )) ;;
  esac
  if [ "$off" -lt 0 ]; then
    echo "crash2line: $a lies below its load base" >&2; exit 2
  fi
  addrs+=("$(printf '0x%x' $(( 0x$base + off )))")
done
x86_64-w64-mingw32-addr2line -e "$debug" -f -C -i -p "${addrs[@]}"
