# The Debian package (`cmake --build <tree> --target package`, or `cpack` in a built tree): what
# the install puts under /usr, the entry that starts the agent at log-in for every user in
# /etc/xdg/autostart, and the documents Debian asks of a package. Its dependencies are those of
# the libraries the program links, as dpkg-shlibdeps reads them from the program.

set(PELORIN_PACKAGE_DIR ${CMAKE_BINARY_DIR}/generated/package)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${CMAKE_SOURCE_DIR}/data/package/changelog)
file(MAKE_DIRECTORY ${PELORIN_PACKAGE_DIR})
# Debian's form: compressed as far as gzip goes, without a time stamp.
execute_process(COMMAND gzip -9nc ${CMAKE_SOURCE_DIR}/data/package/changelog
                OUTPUT_FILE ${PELORIN_PACKAGE_DIR}/changelog.gz COMMAND_ERROR_IS_FATAL ANY)
install(FILES ${CMAKE_SOURCE_DIR}/data/package/copyright ${PELORIN_PACKAGE_DIR}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/pelorin-agent COMPONENT package-documents EXCLUDE_FROM_ALL)
# An administrator's change to the autostart entry survives an upgrade.
file(CONFIGURE OUTPUT ${PELORIN_PACKAGE_DIR}/conffiles
     CONTENT "/etc/xdg/autostart/${PELORIN_APP_ID}.desktop\n")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME pelorin-agent)
set(CPACK_PACKAGE_VENDOR Pelorin)
set(CPACK_PACKAGE_CONTACT "Pelorin <support@pelorin.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "work time tracker for employees' desktops")
# The summary is the first line; this, the rest.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Employees sign in, clock in and out in a small window; while they are
clocked in the agent reports the front application, idle time and
screenshots to the organisation's backend, queueing what it cannot send.
It starts at log-in for every user of the computer.
.
Built for the backend at ${PELORIN_BACKEND_URL}.")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
# Compressed on every core: the sanitizers' tree packs a program of a few hundred megabytes.
set(CPACK_THREADS 0)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PELORIN_PACKAGE_DIR}/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
    GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
# Everything `cmake --install` installs, and the package's own parts; not the user's autostart.
set(CPACK_INSTALL_CMAKE_PROJECTS "")
foreach(component Unspecified system-autostart package-documents)
  list(APPEND CPACK_INSTALL_CMAKE_PROJECTS ${CMAKE_BINARY_DIR} ${PROJECT_NAME} ${component} /)
endforeach()
include(CPack)
