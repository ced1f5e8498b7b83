#!/usr/bin/env bash
# Symbols: with the ZIP's symbol store, symbols/crash2line.sh turns an offset
# in the shipped (stripped, signed) GXClnRD.dll into function, source file and
# line, in both forms it takes (fault offset; address with load base), given
# the shipped DLL or its copy in the store: it finds the PDB by the DLL's GUID
# and age. The offsets are those of exported functions, read from the shipped
# DLL's export table, so the test knows where they must land.
. "$(dirname "$0")/common.sh"
t="$pkgtest/crash-test"
rm -rf "$t"
mkdir -p "$t"
unzip -q "$zip" -d "$t"
top="$t/$name"
rva() {  # export RVA of a name, from the export address and name tables
  x86_64-w64-mingw32-objdump -p "$top/bin/GXClnRD.dll" | awk -v want="$1" '
    /^Export Address Table -- /{a=1; next}
    a && /Export RVA/{gsub(/[][+]/, " "); rv[n++] = $(NF-2); next}
    a && /^$/{a=0}
    /\[Ordinal\/Name Pointer\] Table/{t=1; next}
    t && /^[[:space:]]*\[/{gsub(/[][]/, " "); if ($NF == want) print rv[$1]; next}
    t && /^$/{t=0}'
}
line_of() { grep -n "$2" "$GX_SOURCE/$1" | head -1 | cut -d: -f1; }

entry=$(rva GXClientEntry)
fork=$(rva Fork_RUNDLL)
[ -n "$entry" ] && [ -n "$fork" ] || { echo "FAIL: export RVAs not found"; exit 1; }
echo "export RVAs: GXClientEntry 0x$entry, Fork_RUNDLL 0x$fork"
want_entry="GXClientEntry at /GXClnRD/front/Exports.cpp:$(line_of front/Exports.cpp 'BOOL WINAPI GXClientEntry(')"
want_fork="Fork_RUNDLL at /GXClnRD/front/Exports.cpp:$(line_of front/Exports.cpp 'void CALLBACK Fork_RUNDLL(')"

got=$(bash "$top/symbols/crash2line.sh" "$top/bin/GXClnRD.dll" "0x$entry")
[ "$got" = "$want_entry" ] && ok "fault offset 0x$entry -> $got" || fail "0x$entry gave '$got', want '$want_entry'"

base=0x7ffb12340000
addr=$(printf '0x%x' $(( base + 16#$fork )))
got=$(bash "$top/symbols/crash2line.sh" "$top"/symbols/GXClnRD.dll/*/GXClnRD.dll "$addr@$base")
[ "$got" = "$want_fork" ] && ok "$addr@$base -> $got" || fail "$addr@$base gave '$got', want '$want_fork'"

# An address inside a function (not its first byte) still names it.
got=$(bash "$top/symbols/crash2line.sh" "$top/bin/GXClnRD.dll" "$(printf '0x%x' $(( 16#$entry + 0x20 )))")
grep -q 'GXClientEntry at /GXClnRD/front/Exports.cpp:[0-9]' <<<"$got" && ok "inside GXClientEntry -> $(tail -1 <<<"$got")" ||
  fail "0x$entry+0x20 gave '$got'"
rm -rf "$t"
finish
