#!/usr/bin/env bash
# `make package`: the release packages of a configured build tree.
#   package.sh BUILD [OUT_DIR]      (OUT_DIR defaults to BUILD/package)
# Builds the shipped targets only (the DLL, the host tool, the kit's test
# engine), then:
#   OUT_DIR/GXClnRD-<version>-win64.zip         (CPack, from the install rules)
#   OUT_DIR/GXClnRD-<version>-win64.zip.sha256
#   OUT_DIR/GXClnRD-<version>-win64.msi         (wixl, from the ZIP's files)
#   OUT_DIR/GXClnRD-<version>-win64.msi.sha256
# With SIGN_CERT and SIGN_KEY (PEM files; SIGN_PASS_FILE, SIGN_TIMESTAMP
# optional) the DLL, gxhost.exe and the MSI are signed.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?build dir}" && pwd)
out=${2:-$build/package}
mkdir -p "$out"
out=$(cd "$out" && pwd)

abs() { case "$1" in /*) echo "$1" ;; *) echo "$PWD/$1" ;; esac; }
if [ -n "${SIGN_CERT:-}" ] || [ -n "${SIGN_KEY:-}" ]; then
  [ -f "${SIGN_CERT:-}" ] && [ -f "${SIGN_KEY:-}" ] ||
    { echo "package: SIGN_CERT and SIGN_KEY must both name files" >&2; exit 2; }
  export GX_SIGN_CERT=$(abs "$SIGN_CERT") GX_SIGN_KEY=$(abs "$SIGN_KEY")
  [ -n "${SIGN_PASS_FILE:-}" ] && export GX_SIGN_PASS_FILE=$(abs "$SIGN_PASS_FILE")
  [ -n "${SIGN_TIMESTAMP:-}" ] && export GX_SIGN_TIMESTAMP=$SIGN_TIMESTAMP
else
  unset GX_SIGN_CERT GX_SIGN_KEY GX_SIGN_PASS_FILE GX_SIGN_TIMESTAMP
fi

version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
name=$(sed -n 's/^set(CPACK_PACKAGE_FILE_NAME "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
[ -n "$version" ] && [ -n "$name" ] || { echo "package: $build is not configured" >&2; exit 1; }

# The tests run this on a tree that is built already (GX_PACKAGE_PREBUILT=1).
if [ "${GX_PACKAGE_PREBUILT:-0}" != 1 ]; then
  cmake --build "$build" -j"${JOBS:-2}" --target GXClnRD gxhost GXClnt >/dev/null
fi

rm -f "$out/$name".zip "$out/$name".zip.sha256 "$out/$name".msi "$out/$name".msi.sha256
(cd "$build" && cpack --config CPackConfig.cmake -B "$out" >"$out/cpack.log" 2>&1) ||
  { cat "$out/cpack.log" >&2; exit 1; }
rm -rf "$out/_CPack_Packages" "$out/cpack.log"
zip="$out/$name.zip"
[ -f "$zip" ] && [ -f "$zip.sha256" ] || { echo "package: CPack made no ZIP" >&2; exit 1; }

stage="$out/msi-stage"
rm -rf "$stage"
mkdir -p "$stage"
unzip -q "$zip" -d "$stage"
bash "$here/make-msi.sh" "$stage/$name" "$version" "$out/$name.msi" >/dev/null
rm -rf "$stage"
(cd "$out" && sha256sum "$name.msi" > "$name.msi.sha256")

echo "package: $zip"
echo "package: $out/$name.msi"
[ -n "${GX_SIGN_CERT:-}" ] && echo "package: signed with $GX_SIGN_CERT"
(cd "$out" && cat "$name.zip.sha256" "$name.msi.sha256")
