# Run by cpack after the Debian packages are made (CPACK_POST_BUILD_SCRIPTS).
# CPack cannot write the Multi-Arch field, and without it dpkg refuses the
# i386 and amd64 builds of the library and -dev packages side by side; their
# shared files (header, copyright) are the same bytes in both, as
# "Multi-Arch: same" requires.
find_program(QV_DPKG_DEB dpkg-deb REQUIRED)
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  get_filename_component(name "${deb}" NAME)
  if(NOT name MATCHES "^(libqvpark3|libqvpark-dev)_")
    continue()
  endif()
  set(dir "${deb}.tree")
  file(REMOVE_RECURSE "${dir}")
  execute_process(COMMAND ${QV_DPKG_DEB} -R "${deb}" "${dir}"
                  RESULT_VARIABLE rc)
  if(rc)
    message(FATAL_ERROR "dpkg-deb -R ${deb} failed")
  endif()
  file(READ "${dir}/DEBIAN/control" control)
  set(control "\n${control}")
  if(NOT control MATCHES "\nMulti-Arch:")
    string(REGEX REPLACE "(\nArchitecture: [^\n]*\n)" "\\1Multi-Arch: same\n"
           control "${control}")
  endif()
  string(SUBSTRING "${control}" 1 -1 control)
  file(WRITE "${dir}/DEBIAN/control" "${control}")
  execute_process(COMMAND ${QV_DPKG_DEB} --root-owner-group -Zxz --build
                          "${dir}" "${deb}"
                  RESULT_VARIABLE rc OUTPUT_QUIET)
  file(REMOVE_RECURSE "${dir}")
  if(rc)
    message(FATAL_ERROR "dpkg-deb --build ${deb} failed")
  endif()
endforeach()
