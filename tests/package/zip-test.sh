#!/usr/bin/env bash
# The ZIP: its SHA-256 file checks, it holds exactly the release's files and
# nothing else of the build tree (no test program; the test engine only as
# the kit's test/GXClnt.dll), and the binaries in it pass the release checks
# (version, hardening, stripped with a matching PDB from the symbol store, no
# time stamp), signature and all; the store's files are the build's PDBs and
# the shipped binaries, under the keys a debugger asks for.
. "$(dirname "$0")/common.sh"
[ -f "$zip" ] || { echo "FAIL: no $zip"; exit 1; }

(cd "$out" && sha256sum --quiet -c "$name.zip.sha256") && ok "$name.zip.sha256 checks" ||
  fail "$name.zip.sha256 does not match the ZIP"
(cd "$out" && sha256sum --quiet -c "$name.msi.sha256") && ok "$name.msi.sha256 checks" ||
  fail "$name.msi.sha256 does not match the MSI"
grep -qE "^[0-9a-f]{64}  $name\.zip\$" "$out/$name.zip.sha256" || fail "the SHA-256 file is not in sha256sum form"

want="bin/GXClnRD.dll
bin/gxhost.exe
CHANGELOG.md
docs/host-tool.md
docs/integration.md
docs/logging.md
include/GXClnRD.h
registry/forked-off.reg
registry/forked-on.reg
registry/logging-off.reg
registry/logging-on.reg
symbols/crash2line.sh"
# Linking and debugging: the import library and export list, and the symbol
# store (its folders named by keys that change with every build: KEY here).
want+="
lib/GXClnRD.def
lib/GXClnRD.lib
symbols/GXClnRD.dll/KEY/GXClnRD.dll
symbols/GXClnRD.pdb/KEY/GXClnRD.pdb
symbols/gxhost.exe/KEY/gxhost.exe
symbols/gxhost.pdb/KEY/gxhost.pdb"
# The integrator's kit: user's guides, test engine, sample host, policy
# template, licence (the maintainer's release guide stays out).
want+="
docs/install.md
docs/protocol.md
docs/test-engine.md
LICENSE
policy/en-US/GXClnRD.adml
policy/GXClnRD.admx
sample/README.md
sample/SampleHost.c
test/GXClnt.dll"
got=$(unzip -Z1 "$zip" | grep -v '/$' | sed "s#^$name/##" |
      sed -E 's#^(symbols/[^/]+)/[0-9A-Fa-f]+/#\1/KEY/#' | LC_ALL=C sort)
if [ "$got" = "$(LC_ALL=C sort <<<"$want")" ]; then
  ok "file list ($(wc -l <<<"$got") files below $name/)"
else
  fail "file list differs:"
  diff <(LC_ALL=C sort <<<"$want") <(echo "$got") | sed 's/^/  /'
fi
unzip -Z1 "$zip" | grep -v "^$name/" && fail "entries outside $name/"

t="$pkgtest/zip-test"
rm -rf "$t"
mkdir -p "$t/unpacked" "$t/check"
unzip -q "$zip" -d "$t/unpacked"
top="$t/unpacked/$name"
cp "$top/bin/GXClnRD.dll" "$top/bin/gxhost.exe" "$top"/symbols/*.pdb/*/*.pdb "$t/check/"
if bash "$GX_SOURCE/cmake/check-binaries.sh" "$t/check" "$GX_SOURCE/GXClnRD.def" "$version" "$GX_WINDOWS_MIN" >"$t/check.log"; then
  ok "release checks of the ZIP's binaries (their PDBs taken from the symbol store)"
else
  fail "release checks of the ZIP's binaries:"; sed 's/^/  /' "$t/check.log"
fi
for f in GXClnRD.pdb gxhost.pdb; do
  cmp -s "$top/symbols/$f"/*/"$f" "$GX_BUILD/bin/$f" && ok "symbols/$f is the build's" ||
    fail "symbols/$f/*/$f is not the build's $f"
done
# The store's binaries are the shipped ones, filed under their time stamp
# (the build's hash) and image size, as a debugger asks for them.
for f in GXClnRD.dll gxhost.exe; do
  h=$("$GX_LLVM_BIN/llvm-readobj" --file-headers "$top/bin/$f")
  key=$(printf '%08X%x' "$(sed -n 's/^  TimeDateStamp: .*(\(0x[0-9A-Fa-f]*\))$/\1/p' <<<"$h" | head -1)" \
                        "$(sed -n 's/^  SizeOfImage: //p' <<<"$h")")
  cmp -s "$top/bin/$f" "$top/symbols/$f/$key/$f" && ok "symbols/$f/$key/$f is bin/$f" ||
    fail "no symbols/$f/$key/$f equal to bin/$f: $(cd "$top/symbols" && ls -d "$f"/*)"
done
cmp -s "$top/lib/GXClnRD.def" "$GX_SOURCE/GXClnRD.def" || fail "lib/GXClnRD.def is not the source's"
for f in CHANGELOG.md include/GXClnRD.h docs/host-tool.md; do
  cmp -s "$top/$f" "$GX_SOURCE/$f" || fail "$f is not the source's"
done
# The kit's own files: the sources' copies, the engine usable, the licence
# with the version resource's holder and year.
for f in docs/protocol.md docs/install.md docs/test-engine.md; do
  cmp -s "$top/$f" "$GX_SOURCE/$f" || fail "$f is not the source's"
done
cmp -s "$top/sample/SampleHost.c" "$GX_SOURCE/tools/sample/SampleHost.c" || fail "sample/SampleHost.c is not the source's"
exports=$(x86_64-w64-mingw32-objdump -p "$top/test/GXClnt.dll" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p')
for e in InitializeDLL OpenDLL SendDLL ReceiveDLL CloseDLL FinalizeDLL; do
  grep -qw "$e" <<<"$exports" || fail "test/GXClnt.dll does not export $e"
done
x86_64-w64-mingw32-objdump -h "$top/test/GXClnt.dll" | grep -q '\.debug_' && fail "test/GXClnt.dll is not stripped"
copyright=$(x86_64-w64-mingw32-windres -i "$top/bin/GXClnRD.dll" -O rc 2>/dev/null |
  sed -n 's/.*VALUE "LegalCopyright", "\(.*\)"/\1/p')
[ -n "$copyright" ] && grep -qF "$copyright" "$top/LICENSE" && ok "LICENSE names the holder of the DLL's copyright ($copyright)" ||
  fail "LICENSE does not carry the DLL's copyright '$copyright'"
# Every setting the template writes is one the DLL reads, in its key, and
# every string and presentation it names exists in the language file.
admx="$top/policy/GXClnRD.admx" adml="$top/policy/en-US/GXClnRD.adml"
xmllint --noout "$admx" "$adml" || fail "the policy template is not well-formed XML"
names=$(grep -o 'valueName="[^"]*"' "$admx" | sort -u | sed 's/valueName="\(.*\)"/\1/' | tr '\n' ' ')
[ "$names" = "ClientMode ClientWOW64 DebugFile DebugLevel " ] && ok "policy values: $names" ||
  fail "policy template writes '$names'"
[ "$(grep -o 'key="[^"]*"' "$admx" | sort -u)" = 'key="Software\Galvex\GXClnRD"' ] ||
  fail "policy template writes outside Software\Galvex\GXClnRD"
for ref in $(grep -o '\$(string\.[A-Za-z0-9_]*)' "$admx" | sed 's/\$(string\.\(.*\))/\1/' | sort -u); do
  grep -q "<string id=\"$ref\">" "$adml" || fail "policy string $ref missing in the .adml"
done
for ref in $(grep -o '\$(presentation\.[A-Za-z0-9_]*)' "$admx" | sed 's/\$(presentation\.\(.*\))/\1/' | sort -u); do
  grep -q "<presentation id=\"$ref\">" "$adml" || fail "policy presentation $ref missing in the .adml"
done
grep -q '^## \[Unreleased\]' "$top/CHANGELOG.md" && grep -q "^## \[$version\] - " "$top/CHANGELOG.md" ||
  fail "CHANGELOG.md has no Unreleased and $version sections"
for f in "$top"/registry/*.reg; do
  head -c 41 "$f" | grep -q 'Windows Registry Editor Version 5.00' || fail "$(basename "$f"): no .reg header"
  [ "$(grep -c $'\r$' "$f")" -eq "$(wc -l < "$f")" ] || fail "$(basename "$f"): not CRLF line ends"
done
rm -rf "$t"
finish
