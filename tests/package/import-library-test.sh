#!/usr/bin/env bash
# The ZIP's lib/GXClnRD.lib: an x64 COFF import library of GXClnRD.dll with a
# member for every name of lib/GXClnRD.def (read with LLVM's COFF archive
# tools), which an MSVC-style linker (lld-link) takes: a host linked with it
# alone imports the exports from GXClnRD.dll by name, and runs against the
# shipped DLL.
. "$(dirname "$0")/common.sh"
llvm=$GX_LLVM_BIN
t="$pkgtest/implib-test"
rm -rf "$t"
mkdir -p "$t"
unzip -q "$zip" -d "$t"
top="$t/$name"
lib="$top/lib/GXClnRD.lib"
[ -f "$lib" ] || { echo "FAIL: no lib/GXClnRD.lib in the ZIP"; exit 1; }

exports=$(sed -n '/^EXPORTS/,$p' "$top/lib/GXClnRD.def" | sed '1d' | awk '$1 !~ /^;/ && NF {print $1}')
[ -n "$exports" ] || fail "no export in lib/GXClnRD.def"
nm=$("$llvm/llvm-nm" "$lib")
for e in $exports; do
  grep -qxE "0+ T $e" <<<"$nm" && grep -qxE "0+ T __imp_$e" <<<"$nm" && ok "members of $e and __imp_$e" ||
    fail "no import member for $e"
done
members=$("$llvm/llvm-readobj" "$lib")
[ "$(grep -c '^Format: COFF-import-file-x86-64$' <<<"$members")" -eq "$(wc -w <<<"$exports")" ] &&
  ok "$(wc -w <<<"$exports") x64 short import members" || fail "import members are not one x64 member per export:
$(grep '^Format:' <<<"$members" | sort | uniq -c)"
bad=$("$llvm/llvm-ar" t "$lib" | grep -vx 'GXClnRD.dll')
[ -z "$bad" ] && ok "every member imports from GXClnRD.dll" || fail "members of other DLLs: $bad"

# Linked by lld-link (the MSVC command line), with nothing but the library.
if "$llvm/clang" --target=x86_64-w64-mingw32 -I"$top/include" -c "$GX_SOURCE/tests/package/LinkCheck.c" \
     -o "$t/LinkCheck.obj" &&
   "$llvm/lld-link" -nologo -nodefaultlib -entry:HostMain -subsystem:console \
     -out:"$t/link-check.exe" "$t/LinkCheck.obj" "$lib" >"$t/link.log" 2>&1; then
  imp=$("$llvm/llvm-readobj" --coff-imports "$t/link-check.exe" | awk '/^  Name: /{d=$2} /^  Symbol: /{print d "!" $2}')
  [ "$imp" = "GXClnRD.dll!GXClientStop" ] && ok "lld-link: the host imports GXClnRD.dll!GXClientStop" ||
    fail "the linked host imports: $imp"
  cp "$top/bin/GXClnRD.dll" "$t/"
  w "$(winpath "$t/link-check.exe")" >/dev/null; rc=$?
  [ $rc -eq 0 ] && ok "the linked host ran against the shipped DLL (GXClientStop returned TRUE)" ||
    fail "the linked host exited with $rc"
else
  fail "linking a host with lib/GXClnRD.lib:"; sed 's/^/  /' "$t/link.log"
fi
[ $failures -eq 0 ] && rm -rf "$t"
finish
