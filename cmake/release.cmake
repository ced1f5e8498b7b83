# Release settings of the binaries that ship (GXClnRD.dll and gxhost.exe).
#
# - Reproducible: two builds of one commit give the same bytes, wherever the
#   source and build trees lie. Paths in the debug information are rewritten
#   to fixed prefixes, no command line is recorded, every path the linker sees
#   is relative to the build tree, and the linker writes no time stamp (the
#   PDB's GUID is then a hash of its contents).
# - Symbols: the shipped code is compiled with CodeView debug information; the
#   linker writes it into NAME.pdb beside the binary, whose debug directory
#   names the bare file name NAME.pdb with the PDB's GUID and age. The binary
#   itself is stripped (the static MinGW runtime brings DWARF sections and a
#   symbol table of its own).
# - Hardening: ASLR with high-entropy addresses, DEP, Control Flow Guard (every
#   Windows binary of the project is compiled and linked for it, with the load
#   configuration of system/LoadConfig.c), CET shadow-stack compatible, and
#   the DLL's own imports resolved from System32 only.
# - The image says which release it is (image version) and which Windows it
#   needs (OS and subsystem version GX_WINDOWS_MIN).
#
# cmake/check-binaries.sh checks all of this on every test run.

# Source paths appear as /GXClnRD/..., build paths as /GXClnRD/build/...
# The last matching map counts, so the build tree (which may lie inside the
# source tree) comes second.
set(GX_SOURCE_PREFIX /GXClnRD)
add_compile_options(-ffile-prefix-map=${CMAKE_SOURCE_DIR}=${GX_SOURCE_PREFIX}
                    -ffile-prefix-map=${CMAKE_BINARY_DIR}=${GX_SOURCE_PREFIX}/build)

# Only Clang and LLD give all of the above. A GCC build (the second compiler
# CI builds the shipped code with, cmake/mingw-w64-x86_64-gcc.cmake) checks
# that the code stays portable: the same sources and warnings, none of the
# release's debug information and hardening.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(STATUS "${CMAKE_CXX_COMPILER_ID} build: no PDB, no Control Flow Guard; the release is built by Clang")
  function(gx_shipped_code)
  endfunction()
  function(gx_shipped_binary target)
    target_link_options(${target} PRIVATE -Wl,--dynamicbase -Wl,--nxcompat -Wl,--high-entropy-va)
  endfunction()
  return()
endif()

# CodeView records the object file's name, made absolute by the compiler
# driver and not remapped: name it as the build tree does, relative to the
# target's folder.
foreach(_lang C CXX)
  set(CMAKE_${_lang}_COMPILE_OBJECT "${CMAKE_${_lang}_COMPILE_OBJECT} -Xclang -object-file-name=<OBJECT>")
endforeach()

# Control Flow Guard for every Windows binary of the project: the shipped
# code's objects are linked into the tests as well, and instrumented code
# needs the guard pointers of system/LoadConfig.c wherever it is linked.
# No long-jump target table: the static runtime's winpthreads sets jumps in
# code that is not instrumented, so no table could list its targets, and a
# Windows that checks long jumps against a table would end the process.
add_compile_options(-mguard=cf)
add_link_options(-Wl,--guard-cf -Wl,--no-guard-longjmp)
add_library(gx_loadconfig STATIC ${CMAKE_SOURCE_DIR}/system/LoadConfig.c)
link_libraries(gx_loadconfig)

# The DLL's own imports come from System32 only (LOAD_LIBRARY_SEARCH_SYSTEM32),
# whatever the host's search path holds.
set(GX_DEPENDENT_LOAD_FLAGS 0x800)

# gx_shipped_code(target...): compiled with CodeView debug information,
# without the compiler's command line (it holds the build paths).
function(gx_shipped_code)
  foreach(t ${ARGN})
    target_compile_options(${t} PRIVATE -g -gcodeview -gno-codeview-command-line)
  endforeach()
endfunction()

# gx_shipped_binary(target): link flags of a shipped image and its PDB,
# written beside it. Call it after RUNTIME_OUTPUT_DIRECTORY is set.
function(gx_shipped_binary target)
  gx_shipped_code(${target})
  get_target_property(_name ${target} OUTPUT_NAME)
  if(NOT _name)
    set(_name ${target})
  endif()
  get_target_property(_type ${target} TYPE)
  get_target_property(_out ${target} RUNTIME_OUTPUT_DIRECTORY)
  if(NOT _out)
    set(_out ${CMAKE_CURRENT_BINARY_DIR})
  endif()
  # The linker runs in the target's binary folder; the PDB's path relative to
  # it is the same in every build tree.
  file(RELATIVE_PATH _pdb ${CMAKE_CURRENT_BINARY_DIR} ${_out}/${_name}.pdb)
  if(_type STREQUAL "EXECUTABLE")
    set(_subsystem console)
  else()
    set(_subsystem windows)
  endif()
  target_link_options(${target} PRIVATE
    # No time: the file header and the debug directory carry a hash of the
    # image instead (a "reproducible build" entry says so), which also keys
    # the DLL in a symbol store.
    -Wl,-Xlink=-Brepro
    # A correct header checksum (LLD writes 0 without it), so that signing
    # and checking tools agree about the unsigned file.
    -Wl,-Xlink=-release
    -Wl,--dynamicbase -Wl,--nxcompat -Wl,--high-entropy-va
    # Drops the runtime's DWARF sections and the symbol table; the PDB stays.
    -s
    -Wl,--pdb=${_pdb}
    # The debug directory names the bare file name (a symbol server looks it
    # up by name, GUID and age); the PDB records the build folder as
    # /GXClnRD/build.
    -Wl,-Xlink=-pdbaltpath:${_name}.pdb
    -Wl,-Xlink=-pdbsourcepath:${GX_SOURCE_PREFIX}/build
    -Wl,-Xlink=-dependentloadflag:${GX_DEPENDENT_LOAD_FLAGS}
    -Wl,-Xlink=-cetcompat
    -Wl,--major-os-version,${GX_WINDOWS_MIN_MAJOR},--minor-os-version,${GX_WINDOWS_MIN_MINOR}
    -Wl,--subsystem,${_subsystem}:${GX_WINDOWS_MIN}
    # The image version (the MinGW driver's --major-image-version is ignored).
    -Wl,-Xlink=-version:${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR})
  set_property(TARGET ${target} APPEND PROPERTY ADDITIONAL_CLEAN_FILES ${_out}/${_name}.pdb)
endfunction()
