#!/usr/bin/env bash
# The ZIP: its SHA-256 file checks, it holds exactly the release's files and
# nothing of the build tree (no test program, no test engine), and the
# binaries in it pass the release checks (version, flags, stripped with a
# matching debug link, no time stamp), signature and all.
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
docs/release.md
include/GXClnRD.h
registry/forked-off.reg
registry/forked-on.reg
registry/logging-off.reg
registry/logging-on.reg
symbols/crash2line.sh
symbols/GXClnRD.debug
symbols/gxhost.debug"
got=$(unzip -Z1 "$zip" | grep -v '/$' | sed "s#^$name/##" | LC_ALL=C sort)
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
cp "$top/bin/GXClnRD.dll" "$top/bin/gxhost.exe" "$top/symbols/GXClnRD.debug" "$top/symbols/gxhost.debug" "$t/check/"
if bash "$GX_SOURCE/cmake/check-binaries.sh" "$t/check" "$GX_SOURCE/GXClnRD.def" "$version" >"$t/check.log"; then
  ok "release checks of the ZIP's binaries"
else
  fail "release checks of the ZIP's binaries:"; sed 's/^/  /' "$t/check.log"
fi
cmp -s "$top/symbols/GXClnRD.debug" "$GX_BUILD/bin/GXClnRD.debug" && ok "symbols are the build's" ||
  fail "symbols/GXClnRD.debug is not the build's GXClnRD.debug"
for f in CHANGELOG.md include/GXClnRD.h docs/host-tool.md; do
  cmp -s "$top/$f" "$GX_SOURCE/$f" || fail "$f is not the source's"
done
grep -q '^## \[Unreleased\]' "$top/CHANGELOG.md" && grep -q "^## \[$version\] - " "$top/CHANGELOG.md" ||
  fail "CHANGELOG.md has no Unreleased and $version sections"
for f in "$top"/registry/*.reg; do
  head -c 41 "$f" | grep -q 'Windows Registry Editor Version 5.00' || fail "$(basename "$f"): no .reg header"
  [ "$(grep -c $'\r$' "$f")" -eq "$(wc -l < "$f")" ] || fail "$(basename "$f"): not CRLF line ends"
done
rm -rf "$t"
finish
