# Shared by the package tests (sourced). Run by ctest on the Linux side, in a
# build tree whose prefix's wineserver runs already (make test-wine starts it).
set -u
: "${GX_BUILD:?GX_BUILD: the build tree}"
: "${GX_SOURCE:?GX_SOURCE: the source tree}"
. "$GX_SOURCE/cmake/llvm-tools.sh"
export WINEPREFIX="$GX_BUILD/wineprefix" WINEDEBUG=-all
export WINEDLLOVERRIDES="winedbg.exe=d;mscoree=;mshtml="
pkgtest="$GX_BUILD/package-test"   # what the package fixture made
out="$pkgtest/out"
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$GX_BUILD/CPackConfig.cmake")
name=$(sed -n 's/^set(CPACK_PACKAGE_FILE_NAME "\(.*\)")$/\1/p' "$GX_BUILD/CPackConfig.cmake")
zip="$out/$name.zip"
msi="$out/$name.msi"
cert="$pkgtest/keys/cert.pem"

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
ok() { echo "ok: $*"; }
finish() { [ $failures -eq 0 ] && { echo "passed"; exit 0; }; echo "$failures failure(s)"; exit 1; }

winpath() { local p=${1//\//\\}; echo "Z:$p"; }
# wine without a terminal on any standard stream (ctest waits for EOF), its
# output with Unix line ends; the exit code is wine's.
w() { wine "$@" </dev/null 2>/dev/null | tr -d '\r'; return "${PIPESTATUS[0]}"; }

# FileVersion string of a Windows binary's version resource.
file_version() {
  x86_64-w64-mingw32-windres -i "$1" -O rc 2>/dev/null | sed -n 's/.*VALUE "FileVersion", "\(.*\)"/\1/p'
}
