# SPDX-License-Identifier: GPL-3.0-or-later
# Installation layout and the Debian package.
#
#   bin/bmutool, bin/bmuctl, bin/bmusim
#   share/applications/bmutool.desktop          menu entry (starts bmutool --workdir)
#   share/metainfo/org.example.bmutool.bmutool.metainfo.xml   AppStream metadata
#   share/icons/hicolor/{128x128,scalable}/apps/bmutool.{png,svg}
#   share/man/man1/{bmutool,bmuctl,bmusim}.1.gz
#   share/bash-completion/completions/bmuctl
#   share/bmutool/examples/{setting.ini,Config.ini}
#   share/bmutool/scenarios/*.json              the simulator's scenarios
#   share/doc/bmutool/{README.md,copyright,changelog.gz}
#
# docs/packaging.md explains the package's fields and what lintian says.
include(GNUInstallDirs)

install(TARGETS bmutool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
foreach(tool bmuctl bmusim)
  if(TARGET ${tool})
    install(TARGETS ${tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()
# A stripped install (the package) also drops the compiler's notes, as
# Debian's dh_strip does.
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    foreach(tool bmutool bmuctl bmusim)
      set(program \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/\${tool}\")
      if(EXISTS \"\${program}\")
        execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note \"\${program}\")
      endif()
    endforeach()
  endif()")

install(FILES ${CMAKE_SOURCE_DIR}/resources/install/bmutool.desktop
  DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${BMU_METAINFO} DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES ${BMU_MAN_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
if(BMU_COMPLETION)
  install(FILES ${BMU_COMPLETION} DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
endif()
install(FILES ${CMAKE_SOURCE_DIR}/resources/icons/TLLogo.png
  DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/128x128/apps RENAME bmutool.png)
install(FILES ${CMAKE_SOURCE_DIR}/resources/icons/src/TLLogo.svg
  DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps RENAME bmutool.svg)
install(FILES ${CMAKE_SOURCE_DIR}/resources/install/setting.ini ${CMAKE_SOURCE_DIR}/resources/Config.ini
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bmutool/examples)
file(GLOB BMU_SCENARIOS ${CMAKE_SOURCE_DIR}/sim/scenarios/*.json)
install(FILES ${BMU_SCENARIOS} DESTINATION ${CMAKE_INSTALL_DATADIR}/bmutool/scenarios)
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
# Debian's machine-readable copyright file and the changelog, compressed the
# way dpkg expects (no name or time stamp in the gzip header).
install(FILES ${CMAKE_SOURCE_DIR}/resources/install/debian/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
set(BMU_CHANGELOG_GZ ${CMAKE_BINARY_DIR}/debian/changelog.gz)
add_custom_command(OUTPUT ${BMU_CHANGELOG_GZ}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/debian
  COMMAND sh -c "gzip -9nc \"$1\" >\"$2\"" sh ${BMU_CHANGELOG} ${BMU_CHANGELOG_GZ}
  DEPENDS ${BMU_CHANGELOG} VERBATIM)
add_custom_target(changelog ALL DEPENDS ${BMU_CHANGELOG_GZ})
install(FILES ${BMU_CHANGELOG_GZ} DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME bmutool)
set(CPACK_PACKAGE_VENDOR "bmutool developers")
# The project has no mail domain of its own yet: bmutool.example.org is a
# placeholder under a domain reserved for examples (never a local host).
set(BMU_MAINTAINER "bmutool developers <maintainers@bmutool.example.org>" CACHE STRING
  "Maintainer field of the Debian package: \"Name <address>\"")
set(CPACK_PACKAGE_CONTACT "${BMU_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${BMU_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "service and monitoring tool for battery energy-storage systems")
# The extended description: lines of at most 80 characters, paragraphs apart.
set(CPACK_PACKAGE_DESCRIPTION [=[bmutool is the service tool for a battery energy-storage system made of one
BMU (the system's master controller) and up to six battery towers. Over the
BMU's TCP link it shows live values and the cell tables of every tower, reads
the event logs and exports them to spreadsheet workbooks, updates the firmware
of the BMU and its towers (also with images downloaded over verified HTTPS)
and changes the inverter link settings.

The package also holds bmuctl, which runs the same core from the command line
and prints JSON lines, and bmusim, a simulator of the BMU and its towers on
the local computer for trials and tests.]=])
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Directories 0755, files 0644 (programs 0755), whatever the build's umask.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
  WORLD_READ WORLD_EXECUTE)
# The site history's SQLite (shlibdeps finds it too; named so that it is never lost).
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libsqlite3-0 (>= 3.24)")
# The icon theme cache and the menu are refreshed by the desktop's own triggers.
set(CPACK_STRIP_FILES ON)
# The client library of the team's shared site history (dpkg-shlibdeps finds it too; named here
# so that the package never goes without it).
if(CPACK_DEBIAN_PACKAGE_DEPENDS)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "${CPACK_DEBIAN_PACKAGE_DEPENDS}, libpq5")
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libpq5")
endif()
include(CPack)
