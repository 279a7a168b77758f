# Installation and packaging of the SDK: the shared library with its SONAME
# links, the public header, a pkg-config file and a CMake package with the
# imported target qvpark::qvpark, the camera simulator, the example
# application and the documentation.  `cpack -G DEB` makes three Debian
# packages (i386 from the default build, amd64 from a QV_NATIVE64 build):
#   libqvpark3     the shared library                       (component runtime)
#   libqvpark-dev  header, libqvpark.so, pkg-config, CMake  (component dev)
#   qvpark-tools   qvcamsim, parking_app, docs, examples    (component tools)
# The first two are "Multi-Arch: same", so the i386 and amd64 builds install
# side by side; their common files (the header) are the same bytes.  The
# programs and the library are shipped stripped; their debug data go to
# NAME-dbgsym packages (below /usr/lib/debug/.build-id/).
#
# The library goes to the Debian multiarch directory of its architecture
# (lib/i386-linux-gnu or lib/x86_64-linux-gnu below the prefix); the header is
# the same file for both word sizes.  The pkg-config and CMake files find the
# prefix relative to their own location, so an installed tree may be moved.
#
# A 32-bit program built with g++-multilib runs on the biarch loader, which
# does not search lib/i386-linux-gnu (nor does any loader search a /usr/local
# or scratch prefix): the pkg-config file therefore puts the library
# directory into the program's run path, so that what its Libs line links
# also starts.

include(CMakePackageConfigHelpers)

if(QV_NATIVE64)
  set(QV_ARCH_TRIPLET x86_64-linux-gnu)
  set(QV_DEB_ARCH amd64)
  set(QV_POINTER_SIZE 8)
else()
  set(QV_ARCH_TRIPLET i386-linux-gnu)
  set(QV_DEB_ARCH i386)
  set(QV_POINTER_SIZE 4)
endif()

set(QV_INSTALL_LIBDIR "lib/${QV_ARCH_TRIPLET}" CACHE STRING
    "Library directory below the install prefix (relative)")
if(IS_ABSOLUTE "${QV_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  message(FATAL_ERROR "QV_INSTALL_LIBDIR and CMAKE_INSTALL_INCLUDEDIR must be relative")
endif()
set(QV_INSTALL_CMAKEDIR "${QV_INSTALL_LIBDIR}/cmake/qvpark")
set(QV_INSTALL_PCDIR "${QV_INSTALL_LIBDIR}/pkgconfig")

install(TARGETS qvpark EXPORT qvparkTargets
  LIBRARY DESTINATION ${QV_INSTALL_LIBDIR}
    COMPONENT runtime NAMELINK_COMPONENT dev
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)

install(EXPORT qvparkTargets NAMESPACE qvpark::
  DESTINATION ${QV_INSTALL_CMAKEDIR} FILE qvparkTargets.cmake COMPONENT dev)

# Tools: the simulator is a command; the example application is run by path
# (its name is too general for the command directory).
if(TARGET qvcamsim)
  install(TARGETS qvcamsim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
          COMPONENT tools)
endif()
if(TARGET parking_app)
  install(TARGETS parking_app
          RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/qvpark COMPONENT tools)
endif()

# Documentation and copyright, once per package below share/doc/<package>.
configure_file(${CMAKE_CURRENT_LIST_DIR}/copyright.in
               ${CMAKE_BINARY_DIR}/copyright @ONLY)
set(QV_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc)
foreach(pair runtime:libqvpark3 dev:libqvpark-dev tools:qvpark-tools)
  string(REPLACE ":" ";" pair ${pair})
  list(GET pair 0 comp)
  list(GET pair 1 pkg)
  install(FILES ${CMAKE_BINARY_DIR}/copyright DESTINATION ${QV_DOCDIR}/${pkg}
          COMPONENT ${comp})
endforeach()
# The Debian change log, compressed without name and time so that both
# architectures ship the same bytes (Multi-Arch: same).
find_program(QV_GZIP gzip REQUIRED)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${CMAKE_CURRENT_LIST_DIR}/changelog.Debian)
execute_process(COMMAND ${QV_GZIP} -9nc ${CMAKE_CURRENT_LIST_DIR}/changelog.Debian
                OUTPUT_FILE ${CMAKE_BINARY_DIR}/changelog.Debian.gz RESULT_VARIABLE _qv_rc)
if(_qv_rc)
  message(FATAL_ERROR "gzip of changelog.Debian failed")
endif()
foreach(pair runtime:libqvpark3 dev:libqvpark-dev tools:qvpark-tools)
  string(REPLACE ":" ";" pair ${pair})
  list(GET pair 0 comp)
  list(GET pair 1 pkg)
  install(FILES ${CMAKE_BINARY_DIR}/changelog.Debian.gz DESTINATION ${QV_DOCDIR}/${pkg}
          COMPONENT ${comp})
endforeach()
# The SDK's documents; the gateway's go with its package (gateway/).
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/docs/integration.md
              ${CMAKE_SOURCE_DIR}/docs/protocol.md
              ${CMAKE_SOURCE_DIR}/docs/field-guide.md
              ${CMAKE_SOURCE_DIR}/docs/benchmarks.md
        DESTINATION ${QV_DOCDIR}/qvpark-tools COMPONENT tools)
install(FILES ${CMAKE_SOURCE_DIR}/tools/wireshark/qvpark.lua
        DESTINATION ${QV_DOCDIR}/qvpark-tools/wireshark COMPONENT tools)
install(FILES ${CMAKE_SOURCE_DIR}/examples/minimal.c
              ${CMAKE_SOURCE_DIR}/examples/parking_app.cpp
              ${CMAKE_SOURCE_DIR}/examples/whitelist.csv
        DESTINATION ${QV_DOCDIR}/qvpark-tools/examples COMPONENT tools)

configure_package_config_file(
  ${CMAKE_CURRENT_LIST_DIR}/qvparkConfig.cmake.in
  ${CMAKE_BINARY_DIR}/qvparkConfig.cmake
  INSTALL_DESTINATION ${QV_INSTALL_CMAKEDIR})

# The compiler was detected without -m32, so CMAKE_SIZEOF_VOID_P says 8 even
# for the 32-bit product; the version file must state the library's own
# pointer size, or 32-bit consumers would find the package unsuitable.
set(_qv_saved_void_p ${CMAKE_SIZEOF_VOID_P})
set(CMAKE_SIZEOF_VOID_P ${QV_POINTER_SIZE})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/qvparkConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
set(CMAKE_SIZEOF_VOID_P ${_qv_saved_void_p})

install(FILES ${CMAKE_BINARY_DIR}/qvparkConfig.cmake
              ${CMAKE_BINARY_DIR}/qvparkConfigVersion.cmake
        DESTINATION ${QV_INSTALL_CMAKEDIR} COMPONENT dev)

# pkg-config: prefix relative to the .pc file's own directory.
file(RELATIVE_PATH QV_PC_TO_PREFIX "/qvprefix/${QV_INSTALL_PCDIR}" "/qvprefix")
string(REGEX REPLACE "/$" "" QV_PC_TO_PREFIX "${QV_PC_TO_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/qvpark.pc.in
               ${CMAKE_BINARY_DIR}/qvpark.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/qvpark.pc DESTINATION ${QV_INSTALL_PCDIR}
        COMPONENT dev)

# ---- Debian packages ---------------------------------------------------------
# cpack packs what the build made: "install" and cpack's preinstall step do
# not build the whole tree first (with the test suite, that took minutes).
# Build first (cmake --build), or use a packaging build directory configured
# with -DQV_BUILD_TESTS=OFF.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME qvpark)
set(CPACK_PACKAGE_VENDOR "qvpark")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# No CPACK_PACKAGE_DESCRIPTION_SUMMARY: CPack would put it before each
# component's own summary line.
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev tools)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${QV_DEB_ARCH})
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "qvpark SDK maintainers <sdk@qvpark.invalid>")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
# Stripped programs and library, their debug data in -dbgsym packages
# (CPack strips when it makes those; CPACK_STRIP_FILES would leave nothing
# to put in them).
set(CPACK_STRIP_FILES OFF)
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/DebControlFields.cmake)
# The binaries need only the C and C++ runtimes (tests/test_install.sh checks
# their NEEDED entries against this list).  For the i386 packages these are
# the i386 runtimes (libc6:i386, ...), which a Debian amd64 system installs
# once the i386 architecture is added.
set(QV_RUNTIME_DEPENDS "libc6 (>= 2.34), libstdc++6 (>= 12), libgcc-s1")
set(QV_SELF "(= ${PROJECT_VERSION})")
set(QV_DESCRIPTION_BODY
"The library is the TCP server that licence-plate-recognition cameras
connect to.  It receives plate results with their pictures, opens gates,
drives LED displays and voice announcers and imports white lists.")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libqvpark3)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "${QV_RUNTIME_DEPENDS}")
# The runtime package (the only one with a shared object) gets a shlibs
# file and runs ldconfig from postinst/postrm.  Programs built against this
# version take any later one of the same SONAME (">="; "=" pinned them to
# this very version).
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
"SDK for licence-plate-recognition cameras: shared library
${QV_DESCRIPTION_BODY}

This package holds the shared library libqvpark.so.3.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libqvpark-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libqvpark3 ${QV_SELF}")
set(CPACK_COMPONENT_DEV_DESCRIPTION
"SDK for licence-plate-recognition cameras: development files
${QV_DESCRIPTION_BODY}

This package holds the header qvpark.h, the link libqvpark.so, a
 pkg-config file and a CMake package (target qvpark::qvpark).")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME qvpark-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "libqvpark3 ${QV_SELF}, ${QV_RUNTIME_DEPENDS}")
set(CPACK_COMPONENT_TOOLS_DESCRIPTION
"SDK for licence-plate-recognition cameras: simulator, example, docs
${QV_DESCRIPTION_BODY}

This package holds the camera simulator qvcamsim, the example gate
application (/usr/libexec/qvpark/parking_app) with its sources and the
integrator's and field engineer's documentation.")
include(${CMAKE_SOURCE_DIR}/gateway/Packaging.cmake OPTIONAL)
include(CPack)

# The packaging test belongs to the product builds; a sanitizer build's
# library needs its sanitizer runtime loaded first and is never shipped.
if(QV_BUILD_TESTS AND NOT QV_SANITIZE AND NOT QV_TSAN)
  if(QV_NATIVE64)
    set(_qv_cflags "")
  else()
    set(_qv_cflags "-m32")
  endif()
  add_test(NAME install_package
    COMMAND ${CMAKE_SOURCE_DIR}/tests/test_install.sh
            ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR} ${QV_ARCH_TRIPLET}
            ${QV_DEB_ARCH} "${_qv_cflags}")
  set_tests_properties(install_package PROPERTIES TIMEOUT 300
    ENVIRONMENT "QV_INSTALL_LIBDIR=${QV_INSTALL_LIBDIR};QV_INCLUDEDIR=${CMAKE_INSTALL_INCLUDEDIR}")
endif()

# The example application with the camera simulator (what scripts/demo runs).
if(QV_BUILD_TESTS AND TARGET parking_app AND TARGET qvcamsim)
  add_test(NAME app_smoke
    COMMAND ${CMAKE_SOURCE_DIR}/tests/install/app_smoke.sh
            ${CMAKE_BINARY_DIR}/bin ${CMAKE_SOURCE_DIR})
  set_tests_properties(app_smoke PROPERTIES TIMEOUT 120)
endif()
