# Run by cpack after the Debian packages are made (CPACK_POST_BUILD_SCRIPTS):
# writes the control fields CPack cannot write or gets wrong, then packs
# each package again.
# - Multi-Arch: same for the library, its -dev and its debug symbols, or
#   dpkg refuses the i386 and amd64 builds side by side; their shared files
#   (header, copyright, changelog) are the same bytes in both.
# - Installed-Size as dpkg means it: the bytes of the files, in KiB rounded
#   up (CPack's figure was about twice that).
# The debug-symbol packages (NAME-dbgsym_V_ARCH.ddeb) get the same; dpkg
# and apt install them as they are.
find_program(QV_DPKG_DEB dpkg-deb REQUIRED)
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  get_filename_component(name "${deb}" NAME)
  set(dir "${deb}.tree")
  file(REMOVE_RECURSE "${dir}")
  execute_process(COMMAND ${QV_DPKG_DEB} -R "${deb}" "${dir}" RESULT_VARIABLE rc)
  if(rc)
    message(FATAL_ERROR "dpkg-deb -R ${deb} failed")
  endif()

  file(GLOB_RECURSE files LIST_DIRECTORIES false "${dir}/*")
  set(bytes 0)
  foreach(f IN LISTS files)
    file(RELATIVE_PATH rel "${dir}" "${f}")
    if(rel MATCHES "^DEBIAN/" OR IS_SYMLINK "${f}")
      continue()
    endif()
    # Debug data are read, never run (CPack leaves them executable).
    if(rel MATCHES "^usr/lib/debug/.*\\.debug$")
      file(CHMOD "${f}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    endif()
    file(SIZE "${f}" size)
    math(EXPR bytes "${bytes} + ${size}")
  endforeach()
  math(EXPR kib "(${bytes} + 1023) / 1024")

  file(READ "${dir}/DEBIAN/control" control)
  set(control "\n${control}")
  string(REGEX REPLACE "\nInstalled-Size: [^\n]*" "\nInstalled-Size: ${kib}" control "${control}")
  if(NOT control MATCHES "\nInstalled-Size:")
    string(APPEND control "Installed-Size: ${kib}\n")
  endif()
  if(name MATCHES "^(libqvpark3|libqvpark-dev|libqvpark3-dbgsym)_" AND
     NOT control MATCHES "\nMulti-Arch:")
    string(REGEX REPLACE "(\nArchitecture: [^\n]*\n)" "\\1Multi-Arch: same\n"
           control "${control}")
  endif()
  string(SUBSTRING "${control}" 1 -1 control)
  file(WRITE "${dir}/DEBIAN/control" "${control}")

  # The debug data are large and seldom fetched: the fast xz level (several
  # times faster, a sixth larger).
  set(level "")
  if(name MATCHES "-dbgsym_")
    set(level -z1)
  endif()
  execute_process(COMMAND ${QV_DPKG_DEB} --root-owner-group -Zxz ${level} --build
                          "${dir}" "${deb}"
                  RESULT_VARIABLE rc OUTPUT_QUIET)
  file(REMOVE_RECURSE "${dir}")
  if(rc)
    message(FATAL_ERROR "dpkg-deb --build ${deb} failed")
  endif()
endforeach()
