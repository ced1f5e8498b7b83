# Cross-compiles for 64-bit Windows with Clang and LLD (LLVM 19) against the
# MinGW-w64 headers and libraries of Debian's GCC cross toolchain (posix
# threads). LLVM writes CodeView debug information and a PDB, and the guard
# tables of Control Flow Guard, which the GNU tools cannot.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(GX_LLVM_BIN /usr/lib/llvm-19/bin)
set(CMAKE_C_COMPILER   ${GX_LLVM_BIN}/clang)
set(CMAKE_CXX_COMPILER ${GX_LLVM_BIN}/clang++)
set(CMAKE_C_COMPILER_TARGET   x86_64-w64-mingw32)
set(CMAKE_CXX_COMPILER_TARGET x86_64-w64-mingw32)
set(CMAKE_RC_COMPILER  ${GX_LLVM_BIN}/llvm-windres)
set(CMAKE_AR           ${GX_LLVM_BIN}/llvm-ar)
set(CMAKE_RANLIB       ${GX_LLVM_BIN}/llvm-ranlib)
set(CMAKE_OBJCOPY      ${GX_LLVM_BIN}/llvm-objcopy)
set(CMAKE_STRIP        ${GX_LLVM_BIN}/llvm-strip)
# LLD's MinGW driver; the posix thread model of the runtime needs
# winpthreads, which GCC's driver adds by itself.
set(CMAKE_EXE_LINKER_FLAGS_INIT    "-fuse-ld=lld -pthread")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-fuse-ld=lld -pthread")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-fuse-ld=lld -pthread")

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

# Test executables run under Wine through a wrapper that pins the build tree's
# private prefix (see cmake/wine-run.sh).
set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/wine-run.sh")
