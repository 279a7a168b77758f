# The gateway's Debian package, qvparkd (native builds only).  Included by
# cmake/Install.cmake before CPack.
if(TARGET qvparkd)
  list(APPEND CPACK_COMPONENTS_ALL gateway)
  install(FILES ${CMAKE_BINARY_DIR}/copyright ${CMAKE_BINARY_DIR}/changelog.Debian.gz
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/qvparkd COMPONENT gateway)
  set(CPACK_DEBIAN_GATEWAY_PACKAGE_NAME qvparkd)
  set(CPACK_DEBIAN_GATEWAY_PACKAGE_SECTION net)
  set(CPACK_DEBIAN_GATEWAY_PACKAGE_DEPENDS
      "libqvpark3 ${QV_SELF}, ${QV_RUNTIME_DEPENDS}, libmosquitto1, libmicrohttpd12, libtomlplusplus3, libsystemd0, libssl3, libsqlite3-0, adduser")
  set(CPACK_DEBIAN_GATEWAY_PACKAGE_RECOMMENDS "mosquitto-clients")
  set(CPACK_DEBIAN_GATEWAY_PACKAGE_CONTROL_EXTRA
      "${CMAKE_SOURCE_DIR}/gateway/dist/postinst;${CMAKE_SOURCE_DIR}/gateway/dist/prerm;${CMAKE_SOURCE_DIR}/gateway/dist/conffiles")
  set(CPACK_COMPONENT_GATEWAY_DESCRIPTION
"SDK for licence-plate-recognition cameras: site gateway qvparkd
${QV_DESCRIPTION_BODY}

qvparkd serves the cameras of one car park and moves their events
(camera status, plates with pictures, device state, white-list progress)
to an MQTT 5 broker, spooled on disk so that none is lost while the
broker is away; commands come back over MQTT with replies.  HTTP gives
health, Prometheus metrics, cameras and pictures.  systemd service with
its own user.")
endif()
