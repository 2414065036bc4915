# Install rules and the Debian package (CPack, `cpack -G DEB` in the build directory; see
# scripts/package.sh). The package holds the server only, never the simulator:
#   /usr/bin/tallyd
#   /usr/share/tallyd/{template,static,public}   the front-end files (static/vendor included)
#   /usr/share/tallyd/fonts/LiberationSans-Regular.ttf   a link into Debian's fonts-liberation2
#   /lib/systemd/system/tallyd.service
#   /usr/share/doc/tallyd/{copyright,changelog.Debian.gz,README.md,docs/}, /usr/share/man/man1/tallyd.1.gz
# postinst makes the system user tallyd and its working directory /var/lib/tallyd (0700), which
# links template/, static/, public/ and fonts/ to /usr/share/tallyd.
include(GNUInstallDirs)

set(TALLY_VERSION "0.1.0" CACHE STRING "The version of the package")
set(TALLY_SHARE "${CMAKE_INSTALL_DATADIR}/tallyd")
set(TALLY_DOC "${CMAKE_INSTALL_DATADIR}/doc/tallyd")

install(TARGETS tallyd RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY template static public DESTINATION ${TALLY_SHARE}
  PATTERN ".keep" EXCLUDE)
install(CODE "
  file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${TALLY_SHARE}/fonts\")
  file(CREATE_LINK ../../fonts/truetype/liberation2/LiberationSans-Regular.ttf
    \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${TALLY_SHARE}/fonts/LiberationSans-Regular.ttf\" SYMBOLIC)")
# Debian 12 keeps units under /lib (its /usr/lib/systemd/system is the same directory through
# the merged /usr, but packages ship them in /lib).
install(FILES packaging/tallyd.service DESTINATION /lib/systemd/system
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(FILES README.md packaging/copyright DESTINATION ${TALLY_DOC}
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
# The pages README.md links to, at the same relative place.
install(FILES docs/admin.md docs/api.md docs/postgres.md docs/nginx-tallyd.conf
  DESTINATION ${TALLY_DOC}/docs PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tallyd)
set(CPACK_PACKAGE_VERSION ${TALLY_VERSION})
set(TALLY_MAINTAINER "tallyd developers <tallyd@example.org>" CACHE STRING
  "The package's maintainer, name and address")
set(CPACK_PACKAGE_CONTACT ${TALLY_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "server for video visitor counters")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "tallyd finds video visitor counters on the local networks, collects
their tracks and line crossings over HTTPS into an embedded database, keeps
live counts and heat maps, and builds, exports and mails attendance reports.
One administrator uses it through a browser.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_VERSION ${TALLY_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, fonts-liberation2")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${CMAKE_SOURCE_DIR}/packaging/postinst
  ${CMAKE_SOURCE_DIR}/packaging/prerm
  ${CMAKE_SOURCE_DIR}/packaging/postrm)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)

# The Debian changelog, compressed as lintian wants it (gzip -9n: no name, no time stamp).
string(TIMESTAMP TALLY_PACKAGE_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(CPACK_DEBIAN_PACKAGE_VERSION ${TALLY_VERSION})
configure_file(packaging/changelog.in ${CMAKE_BINARY_DIR}/packaging/changelog.Debian @ONLY)
find_program(GZIP gzip)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/packaging/changelog.Debian.gz
  COMMAND ${GZIP} -9nf -k ${CMAKE_BINARY_DIR}/packaging/changelog.Debian
  DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog.Debian)
add_custom_target(package_changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog.Debian.gz)
install(FILES ${CMAKE_BINARY_DIR}/packaging/changelog.Debian.gz DESTINATION ${TALLY_DOC}
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# The manual page, compressed the same way.
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/packaging/tallyd.1.gz
  COMMAND ${GZIP} -9n -c ${CMAKE_SOURCE_DIR}/packaging/tallyd.1 > ${CMAKE_BINARY_DIR}/packaging/tallyd.1.gz
  DEPENDS ${CMAKE_SOURCE_DIR}/packaging/tallyd.1)
add_custom_target(package_manpage ALL DEPENDS ${CMAKE_BINARY_DIR}/packaging/tallyd.1.gz)
install(FILES ${CMAKE_BINARY_DIR}/packaging/tallyd.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

include(CPack)
