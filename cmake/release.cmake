# Release settings of the binaries that ship (GXClnRD.dll and gxhost.exe).
#
# - Reproducible: two builds of one commit give the same bytes, wherever the
#   source and build trees lie. Paths in the debug information are rewritten
#   to fixed prefixes, and the linker writes no time stamp.
# - Symbols: the shipped code is compiled with -g; after the link the debug
#   information moves into a separate file beside the binary (NAME.debug) and
#   the binary keeps only a GNU debug link (file name and CRC-32) to it, plus a
#   CodeView record with the build id, which crash dumps carry.
# - The image says which release it is (image version) and asks for ASLR with
#   high-entropy addresses and DEP.
#
# cmake/check-binaries.sh checks all of this on every test run.

# Source paths appear as /GXClnRD/..., build paths as /GXClnRD/build/...
# GCC applies the last matching map, so the build tree (which may lie inside
# the source tree) comes second.
set(GX_SOURCE_PREFIX /GXClnRD)
add_compile_options(-ffile-prefix-map=${CMAKE_SOURCE_DIR}=${GX_SOURCE_PREFIX}
                    -ffile-prefix-map=${CMAKE_BINARY_DIR}=${GX_SOURCE_PREFIX}/build)

# gx_shipped_code(target...): compiled with debug information (the split
# below takes it out of the shipped file again).
function(gx_shipped_code)
  foreach(t ${ARGN})
    target_compile_options(${t} PRIVATE -g)
  endforeach()
endfunction()

# gx_shipped_binary(target): link flags of a shipped image and the split of
# its debug information into bin/NAME.debug.
function(gx_shipped_binary target)
  gx_shipped_code(${target})
  target_link_options(${target} PRIVATE
    -Wl,--no-insert-timestamp
    -Wl,--build-id
    -Wl,--dynamicbase -Wl,--nxcompat -Wl,--high-entropy-va)
  # The image version. For a DLL, CMake turns VERSION into the linker's
  # --major/minor-image-version (and passes 0.0 without it). For an
  # executable VERSION would also make a versioned file name with a link, so
  # the flags go among the libraries, which come after CMake's 0.0 on the
  # command line (the last one counts).
  get_target_property(_type ${target} TYPE)
  if(_type STREQUAL "EXECUTABLE")
    target_link_libraries(${target} PRIVATE
      -Wl,--major-image-version,${PROJECT_VERSION_MAJOR},--minor-image-version,${PROJECT_VERSION_MINOR})
  else()
    set_target_properties(${target} PROPERTIES VERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR})
  endif()
  set(_objcopy ${CMAKE_OBJCOPY})
  if(NOT _objcopy)
    set(_objcopy x86_64-w64-mingw32-objcopy)
  endif()
  get_target_property(_name ${target} OUTPUT_NAME)
  if(NOT _name)
    set(_name ${target})
  endif()
  # Run in the binary's folder so that the debug link records the bare name.
  # objcopy rewrites the PE header; without SOURCE_DATE_EPOCH it would stamp
  # it with the current time.
  set(_objcopy ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=0 ${_objcopy})
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${_objcopy} --only-keep-debug $<TARGET_FILE_NAME:${target}> ${_name}.debug
    COMMAND ${_objcopy} --strip-all --add-gnu-debuglink=${_name}.debug $<TARGET_FILE_NAME:${target}>
    WORKING_DIRECTORY $<TARGET_FILE_DIR:${target}>
    COMMENT "Splitting the debug information of ${_name} into ${_name}.debug"
    VERBATIM)
endfunction()
