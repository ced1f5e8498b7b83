# Install rules and the ZIP package (CPack) of a release. Everything that
# ships is listed here, and only here; the test programs and the test engine
# in bin/ have no install rule, so they never reach a package; the test engine
# ships from its own rule below, under test/.
#
# Layout of the install tree and of the ZIP (below GXClnRD-<version>-win64/):
#   bin/GXClnRD.dll bin/gxhost.exe     stripped, signed when asked (below)
#   lib/GXClnRD.lib lib/GXClnRD.def    import library and export list (linking)
#   symbols/NAME.pdb/<GUID><age>/NAME.pdb   a symbol store: the PDBs, and the
#   symbols/NAME.dll/<stamp><size>/NAME.dll binaries as shipped (packaging/symstore.sh)
#   symbols/crash2line.sh              crash address -> function and line
#   include/GXClnRD.h                  the two exported functions
#   docs/*.md                          the user's guides
#   registry/*.reg                     sample settings
#   test/GXClnt.dll                    the test engine (stripped), never for users' machines
#   sample/SampleHost.c, README.md     the sample host's source
#   policy/GXClnRD.admx, en-US/*.adml  the Group Policy template of the settings
#   CHANGELOG.md, LICENSE
#
# Signing: with GX_SIGN_CERT and GX_SIGN_KEY in the environment (PEM files;
# GX_SIGN_PASS_FILE for an encrypted key) the installed GXClnRD.dll and gxhost.exe
# are signed with osslsigncode (packaging/sign.sh). `make package
# SIGN_CERT=... SIGN_KEY=...` sets them.

# `make install`/`package` must not build every test first: packaging/package.sh
# builds the shipped targets itself.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

install(TARGETS GXClnRD gxhost RUNTIME DESTINATION bin)
# Linking against the DLL: its import library and export list.
install(FILES ${CMAKE_BINARY_DIR}/lib/GXClnRD.lib ${CMAKE_SOURCE_DIR}/GXClnRD.def DESTINATION lib)
install(PROGRAMS ${CMAKE_SOURCE_DIR}/packaging/crash2line.sh DESTINATION symbols)
install(FILES ${CMAKE_SOURCE_DIR}/include/GXClnRD.h DESTINATION include)
install(FILES ${CMAKE_SOURCE_DIR}/docs/integration.md ${CMAKE_SOURCE_DIR}/docs/logging.md
              ${CMAKE_SOURCE_DIR}/docs/host-tool.md
        DESTINATION docs)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/packaging/registry/ DESTINATION registry
        FILES_MATCHING PATTERN "*.reg")
install(FILES ${CMAKE_SOURCE_DIR}/CHANGELOG.md DESTINATION .)

# ---- The integrator's kit: guides, test engine, sample host, policy, licence ----
# The guides a user of the kit reads (the maintainer's release guide stays in
# the repository), the test engine to build and test a host without the real
# engine, the sample host's source, the Group Policy template and the terms.
install(FILES ${CMAKE_SOURCE_DIR}/docs/install.md ${CMAKE_SOURCE_DIR}/docs/protocol.md
              ${CMAKE_SOURCE_DIR}/docs/test-engine.md
        DESTINATION docs)
install(FILES $<TARGET_FILE:GXClnt> DESTINATION test)
set(_gx_kit_objcopy ${CMAKE_OBJCOPY})
if(NOT _gx_kit_objcopy)
  set(_gx_kit_objcopy x86_64-w64-mingw32-objcopy)
endif()
install(CODE "
  execute_process(COMMAND ${_gx_kit_objcopy} --strip-debug
                          \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/test/GXClnt.dll\"
                  RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR \"stripping test/GXClnt.dll failed\")
  endif()")
install(FILES ${CMAKE_SOURCE_DIR}/tools/sample/SampleHost.c ${CMAKE_SOURCE_DIR}/tools/sample/README.md
        DESTINATION sample)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/policy/GXClnRD.admx DESTINATION policy)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/policy/en-US/GXClnRD.adml DESTINATION policy/en-US)
configure_file(${CMAKE_SOURCE_DIR}/packaging/LICENSE.in ${CMAKE_BINARY_DIR}/LICENSE @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/LICENSE DESTINATION .)
# ---- end of the integrator's kit ----
install(CODE "
  if(DEFINED ENV{GX_SIGN_CERT} AND NOT \"\$ENV{GX_SIGN_CERT}\" STREQUAL \"\")
    foreach(_f bin/GXClnRD.dll bin/gxhost.exe)
      set(_p \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/\${_f}\")
      message(STATUS \"Signing: \${_p}\")
      execute_process(COMMAND bash ${CMAKE_SOURCE_DIR}/packaging/sign.sh \"\${_p}\"
                      RESULT_VARIABLE _rc)
      if(NOT _rc EQUAL 0)
        message(FATAL_ERROR \"signing \${_p} failed\")
      endif()
    endforeach()
  endif()")
# The symbol store, from the binaries as installed (signed or not) and their
# PDBs; after the signing above.
install(CODE "
  set(_p \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
  execute_process(COMMAND bash ${CMAKE_SOURCE_DIR}/packaging/symstore.sh \"\${_p}/symbols\"
                          \"\${_p}/bin/GXClnRD.dll\" ${CMAKE_BINARY_DIR}/bin/GXClnRD.pdb
                          \"\${_p}/bin/gxhost.exe\" ${CMAKE_BINARY_DIR}/bin/gxhost.pdb
                  RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR \"filing the symbols failed\")
  endif()")

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME GXClnRD)
set(CPACK_PACKAGE_VENDOR Galvex)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "GXClnRD print virtual channel bridge")
set(CPACK_PACKAGE_FILE_NAME GXClnRD-${PROJECT_VERSION}-win64)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
set(CPACK_PACKAGE_CHECKSUM SHA256)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_STRIP_FILES OFF)
set(CPACK_SOURCE_GENERATOR "")
set(CPACK_VERBATIM_VARIABLES ON)
include(CPack)
