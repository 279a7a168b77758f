# Installation and packaging of the SDK: the shared library with its SONAME
# links, the public header, a pkg-config file and a CMake package with the
# imported target qvpark::qvpark.  `cpack -G DEB` makes the Debian package:
# i386 from the default build, amd64 from a QV_NATIVE64 build.
#
# The library goes to the Debian multiarch directory of its architecture
# (lib/i386-linux-gnu or lib/x86_64-linux-gnu below the prefix); the header is
# the same file for both word sizes.  The pkg-config and CMake files find the prefix relative
# to their own location, so an installed tree may be moved.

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
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

install(EXPORT qvparkTargets NAMESPACE qvpark::
  DESTINATION ${QV_INSTALL_CMAKEDIR} FILE qvparkTargets.cmake)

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
        DESTINATION ${QV_INSTALL_CMAKEDIR})

# pkg-config: prefix relative to the .pc file's own directory.
file(RELATIVE_PATH QV_PC_TO_PREFIX "/qvprefix/${QV_INSTALL_PCDIR}" "/qvprefix")
string(REGEX REPLACE "/$" "" QV_PC_TO_PREFIX "${QV_PC_TO_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/qvpark.pc.in
               ${CMAKE_BINARY_DIR}/qvpark.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/qvpark.pc DESTINATION ${QV_INSTALL_PCDIR})

# ---- Debian package ----------------------------------------------------------
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME qvpark)
set(CPACK_PACKAGE_VENDOR "qvpark")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "SDK for licence-plate-recognition cameras at car-park gates")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_PACKAGE_NAME qvpark)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${QV_DEB_ARCH})
set(CPACK_DEBIAN_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "qvpark SDK maintainers <sdk@qvpark.invalid>")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"The library is the TCP server that licence-plate-recognition cameras
connect to.  It receives plate results with their pictures, opens gates,
drives LED displays and voice announcers and imports white lists.
This package holds the shared library libqvpark.so.3, the header qvpark.h,
a pkg-config file and a CMake package (target qvpark::qvpark).")
# The library needs only the C and C++ runtimes (tests/test_install.sh checks
# its NEEDED entries against this list).
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.34), libstdc++6 (>= 12), libgcc-s1")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
set(CPACK_STRIP_FILES OFF)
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
