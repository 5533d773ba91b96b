# The Debian packages (scripts/package), all from one CPack run:
#
#   tmx3-logical          the server as /usr/bin/tmx3-logical, its systemd unit,
#                         a commented settings file, the alert rules, scrape
#                         configuration and dashboard, the documentation
#   tmx3-bridge           the broker-to-Kafka bridge, its unit and settings
#   tmx3-mosquitto-auth   the mosquitto plug-in and a sample broker configuration
#
# Each holds its copyright file, the Debian changelog and a manual page for
# every program (help2man from the program's --help). Files go to absolute
# places (/lib/systemd/system, /etc), hence DESTDIR packaging; everything
# else below the prefix /usr.

# Installing does not build the tests first; the target package_contents
# builds what the packages hold.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(pkg_src ${PROJECT_SOURCE_DIR}/packaging)
set(pkg_out ${PROJECT_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${pkg_out})
set(pkg_release 1)
set(pkg_version "${PROJECT_VERSION}-${pkg_release}")
set(mosquitto_plugin_dir lib/${CMAKE_LIBRARY_ARCHITECTURE}/mosquitto)

# The changelog, compressed as Debian policy wants (no name or time stamp in
# the gzip header, so the package is reproducible).
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${pkg_src}/changelog)
execute_process(COMMAND gzip -9nc ${pkg_src}/changelog OUTPUT_FILE ${pkg_out}/changelog.Debian.gz
                COMMAND_ERROR_IS_FATAL ANY)
set(MOSQUITTO_PLUGIN_PATH /usr/${mosquitto_plugin_dir}/tmx3_mosquitto_auth.so)
configure_file(${pkg_src}/mosquitto/tmx3-auth.conf.in ${pkg_out}/tmx3-auth.conf @ONLY)

# A manual page from the program's --help and --version, in section 8 (the
# programs are services), with the files and references of
# packaging/man/<program>.h2m. help2man names the page after the program it
# runs, so it runs it through a link with the installed name.
function(logical_manpage target installed summary)
  set(page ${pkg_out}/${installed}.8)
  add_custom_command(
    OUTPUT ${page}.gz
    COMMAND ${CMAKE_COMMAND} -E create_symlink $<TARGET_FILE:${target}> ${pkg_out}/${installed}
    COMMAND help2man --no-info --section=8 --name=${summary} --include=${pkg_src}/man/${installed}.h2m
            --output=${page} ${pkg_out}/${installed}
    COMMAND gzip -9nf ${page}
    DEPENDS ${target} ${pkg_src}/man/${installed}.h2m
    COMMENT "Manual page ${installed}(8)"
    VERBATIM)
  add_custom_target(manpage_${installed} DEPENDS ${page}.gz)
  add_dependencies(package_contents manpage_${installed})
endfunction()

add_custom_target(package_contents)
add_dependencies(package_contents logical tmx3-bridge tmx3_mosquitto_auth)
logical_manpage(logical tmx3-logical "TMX3 logical server")
logical_manpage(tmx3-bridge tmx3-bridge "TMX3 broker-to-Kafka bridge")

# Strips an installed ELF file as dh_strip does: no debugging symbols, no
# .comment or .note sections. (install(PROGRAMS) is not stripped by
# CPACK_STRIP_FILES.)
function(logical_strip path component)
  install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
      execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note --strip-unneeded
                              \"\$ENV{DESTDIR}${path}\" COMMAND_ERROR_IS_FATAL ANY)
    endif()" COMPONENT ${component})
endfunction()

# What every package holds: copyright, changelog, manual pages, overrides.
function(logical_package_common component package)
  install(FILES ${pkg_src}/copyright ${pkg_out}/changelog.Debian.gz DESTINATION share/doc/${package}
          COMPONENT ${component})
  if(EXISTS ${pkg_src}/lintian/${package})
    install(FILES ${pkg_src}/lintian/${package} DESTINATION share/lintian/overrides COMPONENT ${component})
  endif()
endfunction()

# --- tmx3-logical ---------------------------------------------------------
install(PROGRAMS $<TARGET_FILE:logical> DESTINATION bin RENAME tmx3-logical COMPONENT logical)
logical_strip(/usr/bin/tmx3-logical logical)
install(FILES ${pkg_out}/tmx3-logical.8.gz DESTINATION share/man/man8 COMPONENT logical)
install(FILES ${pkg_src}/tmx3-logical.service DESTINATION /lib/systemd/system COMPONENT logical)
install(FILES ${pkg_src}/logical.env DESTINATION /etc/tmx3-logical PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ
        COMPONENT logical)
install(FILES ${pkg_src}/monitoring/alerts.yml ${pkg_src}/monitoring/scrape.yml ${pkg_src}/monitoring/dashboard.json
        DESTINATION share/tmx3-logical/monitoring COMPONENT logical)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/docs/configuration.md
              ${PROJECT_SOURCE_DIR}/docs/operations.md ${PROJECT_SOURCE_DIR}/docs/emqx.md
        DESTINATION share/doc/tmx3-logical COMPONENT logical)
logical_package_common(logical tmx3-logical)

# --- tmx3-bridge ----------------------------------------------------------
install(PROGRAMS $<TARGET_FILE:tmx3-bridge> DESTINATION bin COMPONENT bridge)
logical_strip(/usr/bin/tmx3-bridge bridge)
install(FILES ${pkg_out}/tmx3-bridge.8.gz DESTINATION share/man/man8 COMPONENT bridge)
install(FILES ${pkg_src}/tmx3-bridge.service DESTINATION /lib/systemd/system COMPONENT bridge)
install(FILES ${pkg_src}/bridge.env DESTINATION /etc/tmx3-bridge PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ
        COMPONENT bridge)
install(FILES ${PROJECT_SOURCE_DIR}/docs/bridge.md DESTINATION share/doc/tmx3-bridge COMPONENT bridge)
logical_package_common(bridge tmx3-bridge)

# --- tmx3-mosquitto-auth --------------------------------------------------
# A plug-in, not a library others link: no soname, so it lives in a
# directory of its own.
install(FILES $<TARGET_FILE:tmx3_mosquitto_auth> DESTINATION ${mosquitto_plugin_dir} COMPONENT mosqauth)
logical_strip(${MOSQUITTO_PLUGIN_PATH} mosqauth)
install(FILES ${pkg_out}/tmx3-auth.conf DESTINATION share/doc/tmx3-mosquitto-auth/examples COMPONENT mosqauth)
install(FILES ${PROJECT_SOURCE_DIR}/docs/mosquitto.md DESTINATION share/doc/tmx3-mosquitto-auth COMPONENT mosqauth)
logical_package_common(mosqauth tmx3-mosquitto-auth)

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "tmx3-logical")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "TMX3 operations <ops@tmx3.invalid>")
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX "/usr")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL logical bridge mosqauth)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${pkg_release})
set(CPACK_DEBIAN_PACKAGE_SOURCE "tmx3-logical")
set(CPACK_DEBIAN_FILE_NAME "DEB-DEFAULT")
set(CPACK_DEBIAN_PACKAGE_SECTION "net")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)

set(CPACK_DEBIAN_LOGICAL_PACKAGE_NAME "tmx3-logical")
set(CPACK_DEBIAN_LOGICAL_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_LOGICAL_DESCRIPTION "TMX3 logical server: broker hooks, Kafka upstream and device replies
The logical server of a fleet of TMX3 room-control devices. It answers the
MQTT broker's authentication and authorization hooks, consumes the devices'
frames from Kafka, registers the devices at the slot service and publishes
their replies over MQTT.")
set(CPACK_DEBIAN_LOGICAL_PACKAGE_CONTROL_EXTRA
    "${pkg_src}/debian/logical/postinst;${pkg_src}/debian/logical/prerm;${pkg_src}/debian/logical/postrm;${pkg_src}/debian/logical/conffiles")

set(CPACK_DEBIAN_BRIDGE_PACKAGE_NAME "tmx3-bridge")
set(CPACK_DEBIAN_BRIDGE_DESCRIPTION "TMX3 broker-to-Kafka bridge
Carries every upstream frame of the TMX3 devices from an MQTT broker
(mosquitto) into the Kafka topic the TMX3 logical server consumes, at least
once: a message is acknowledged to the broker only once Kafka has it.")
set(CPACK_DEBIAN_BRIDGE_PACKAGE_CONTROL_EXTRA
    "${pkg_src}/debian/bridge/postinst;${pkg_src}/debian/bridge/prerm;${pkg_src}/debian/bridge/postrm;${pkg_src}/debian/bridge/conffiles")

set(CPACK_DEBIAN_MOSQAUTH_PACKAGE_NAME "tmx3-mosquitto-auth")
set(CPACK_DEBIAN_MOSQAUTH_PACKAGE_DEPENDS "mosquitto (>= 2.0)")
set(CPACK_DEBIAN_MOSQAUTH_DESCRIPTION "mosquitto plug-in asking the TMX3 logical server
A mosquitto 2.0 plug-in that decides every client connection, publish and
subscribe through the broker hooks of the TMX3 logical server, so that a
mosquitto broker can stand in for EMQX at small sites.")
include(CPack)
