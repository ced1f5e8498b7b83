#!/usr/bin/env bash
# Fixture of the package tests: a throwaway self-signed code-signing
# certificate (made now, never kept), the signed ZIP and MSI made by the same
# script as `make package`, and a signed MSI of the next version (the same
# package with a GXClnRD.dll that says it is the next release) for the
# upgrade test.
#   GX_BUILD=... GX_SOURCE=... package-build.sh NEXT_DLL NEXT_VERSION
. "$(dirname "$0")/common.sh"
next_dll=${1:?next version DLL}
next_version=${2:?next version}
rm -rf "$pkgtest"
mkdir -p "$pkgtest/keys"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=GXClnRD throwaway test signer" \
  -addext "extendedKeyUsage=codeSigning" -keyout "$pkgtest/keys/key.pem" -out "$cert" >/dev/null 2>&1 ||
  { echo "FAIL: openssl could not make a certificate"; exit 1; }

GX_PACKAGE_PREBUILT=1 SIGN_CERT="$cert" SIGN_KEY="$pkgtest/keys/key.pem" \
  bash "$GX_SOURCE/packaging/package.sh" "$GX_BUILD" "$out" || { echo "FAIL: package.sh"; exit 1; }

stage="$pkgtest/next-stage"
mkdir -p "$stage"
unzip -q "$zip" -d "$stage"
cp "$next_dll" "$stage/$name/bin/GXClnRD.dll"
export GX_SIGN_CERT="$cert" GX_SIGN_KEY="$pkgtest/keys/key.pem"
bash "$GX_SOURCE/packaging/sign.sh" "$stage/$name/bin/GXClnRD.dll" || { echo "FAIL: signing the next DLL"; exit 1; }
bash "$GX_SOURCE/packaging/make-msi.sh" "$stage/$name" "$next_version" \
  "$out/GXClnRD-$next_version-win64.msi" || { echo "FAIL: the next version's MSI"; exit 1; }
cp "$next_dll" "$pkgtest/next-GXClnRD.dll.unsigned"
cp "$stage/$name/bin/GXClnRD.dll" "$pkgtest/next-GXClnRD.dll"
rm -rf "$stage"
ls -l "$out"
