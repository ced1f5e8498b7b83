#!/usr/bin/env bash
# Signatures: GXClnRD.dll and gxhost.exe in the ZIP and the MSI carry an
# Authenticode signature by the fixture's throwaway certificate that
# osslsigncode verifies as intact, and a copy with one byte changed fails the
# same check (so the check does look at the bytes); without its signature
# the DLL is the build's again.
. "$(dirname "$0")/common.sh"
t="$pkgtest/sign-test"
rm -rf "$t"
mkdir -p "$t"
unzip -q -j "$zip" "$name/bin/GXClnRD.dll" "$name/bin/gxhost.exe" -d "$t"
cp "$msi" "$t/"
verify() { osslsigncode verify -CAfile "$cert" -in "$1" >"$1.verify.log" 2>&1; }
for f in "$t/GXClnRD.dll" "$t/gxhost.exe" "$t/$(basename "$msi")"; do
  if verify "$f" && grep -q 'Signature verification: ok' "$f.verify.log"; then
    ok "$(basename "$f"): signature intact ($(grep -m1 -o 'Subject: .*' "$f.verify.log"))"
  else
    fail "$(basename "$f"): signature does not verify:"; sed 's/^/  /' "$f.verify.log"
  fi
done
x86_64-w64-mingw32-objdump -p "$t/GXClnRD.dll" | grep -qE 'Entry 4 [0-9a-f]+ [0-9a-f]*[1-9a-f][0-9a-f]* Security Directory' ||
  fail "GXClnRD.dll has no security directory"

# Without its signature the shipped DLL is the build's, byte for byte: the
# header checksum the linker wrote is right, and no padding was needed.
osslsigncode remove-signature -in "$t/GXClnRD.dll" -out "$t/unsigned.dll" >"$t/remove.log" 2>&1 &&
  cmp -s "$t/unsigned.dll" "$GX_BUILD/bin/GXClnRD.dll" && ok "GXClnRD.dll without its signature is the build's" ||
  fail "GXClnRD.dll without its signature differs from the build's: $(cmp "$t/unsigned.dll" "$GX_BUILD/bin/GXClnRD.dll" 2>&1 | head -1)"
grep -q 'invalid PE checksum' "$t/GXClnRD.dll.verify.log" && fail "osslsigncode calls the signed DLL's checksum invalid"

# One byte of the code section changed: the digest no longer matches.
cp "$t/GXClnRD.dll" "$t/tampered.dll"
off=$(x86_64-w64-mingw32-objdump -h "$t/tampered.dll" | awk '$2 == ".text" {print $6; exit}')
off=$((16#$off + 256))
b=$(od -An -tu1 -j "$off" -N1 "$t/tampered.dll" | tr -d ' ')
printf "$(printf '\\%03o' $(( (b + 1) % 256 )))" | dd of="$t/tampered.dll" bs=1 seek="$off" conv=notrunc status=none
if verify "$t/tampered.dll"; then
  fail "a DLL with a changed byte still verifies"
else
  ok "a DLL with a changed byte fails verification"
fi
rm -rf "$t"
finish
