# The Debian package (scripts/package): the server as /usr/bin/tmx3-logical,
# its systemd unit, a commented settings file and the documentation.
#
# Files go to absolute places (/lib/systemd/system, /etc), hence DESTDIR
# packaging; everything else below the prefix /usr.

# The package needs only the server: installing does not build the tests first.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

install(PROGRAMS $<TARGET_FILE:logical> DESTINATION bin RENAME tmx3-logical)
# install(PROGRAMS) is not stripped by CPACK_STRIP_FILES; strip it here.
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-unneeded \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/tmx3-logical\")
  endif()")
install(FILES ${PROJECT_SOURCE_DIR}/packaging/tmx3-logical.service DESTINATION /lib/systemd/system)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/logical.env DESTINATION /etc/tmx3-logical
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/docs/configuration.md
              ${PROJECT_SOURCE_DIR}/docs/operations.md ${PROJECT_SOURCE_DIR}/docs/emqx.md
        DESTINATION share/doc/tmx3-logical)

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "tmx3-logical")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "TMX3 logical server: broker hooks, Kafka upstream and device replies")
set(CPACK_PACKAGE_DESCRIPTION
    "The logical server of a fleet of TMX3 room-control devices. It answers the MQTT broker's
authentication and authorization hooks, consumes the devices' frames from Kafka, registers
the devices at the slot service and publishes their replies over MQTT.")
set(CPACK_PACKAGE_CONTACT "TMX3 operations <ops@tmx3.invalid>")
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX "/usr")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME "DEB-DEFAULT")
set(CPACK_DEBIAN_PACKAGE_SECTION "net")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${PROJECT_SOURCE_DIR}/packaging/debian/postinst;${PROJECT_SOURCE_DIR}/packaging/debian/prerm;${PROJECT_SOURCE_DIR}/packaging/debian/postrm;${PROJECT_SOURCE_DIR}/packaging/debian/conffiles")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)
