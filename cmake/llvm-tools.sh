# Sourced by the scripts that read the built files: GX_LLVM_BIN, the folder
# of the LLVM tools, as the toolchain file (mingw-w64-x86_64.cmake) sets it,
# unless the environment gives one.
if [ -z "${GX_LLVM_BIN:-}" ]; then
  GX_LLVM_BIN=$(sed -n 's/^set(GX_LLVM_BIN \(.*\))$/\1/p' "$(dirname "${BASH_SOURCE[0]}")/mingw-w64-x86_64.cmake")
fi
[ -x "$GX_LLVM_BIN/llvm-readobj" ] || { echo "no LLVM tools in '$GX_LLVM_BIN' (cmake/prereqs.sh installs them)" >&2; exit 1; }
