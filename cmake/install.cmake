# Installation layout and the Debian package.
#
#   bin/bmutool, bin/bmuctl, bin/bmusim
#   share/applications/bmutool.desktop          menu entry (starts bmutool --workdir)
#   share/icons/hicolor/{128x128,scalable}/apps/bmutool.{png,svg}
#   share/bmutool/examples/{setting.ini,Config.ini}
#   share/bmutool/scenarios/*.json              the simulator's scenarios
#   share/doc/bmutool/README.md
include(GNUInstallDirs)

install(TARGETS bmutool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
foreach(tool bmuctl bmusim)
  if(TARGET ${tool})
    install(TARGETS ${tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

install(FILES ${CMAKE_SOURCE_DIR}/resources/install/bmutool.desktop
  DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${CMAKE_SOURCE_DIR}/resources/icons/TLLogo.png
  DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/128x128/apps RENAME bmutool.png)
install(FILES ${CMAKE_SOURCE_DIR}/resources/icons/src/TLLogo.svg
  DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps RENAME bmutool.svg)
install(FILES ${CMAKE_SOURCE_DIR}/resources/install/setting.ini ${CMAKE_SOURCE_DIR}/resources/Config.ini
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bmutool/examples)
file(GLOB BMU_SCENARIOS ${CMAKE_SOURCE_DIR}/sim/scenarios/*.json)
install(FILES ${BMU_SCENARIOS} DESTINATION ${CMAKE_INSTALL_DATADIR}/bmutool/scenarios)
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME bmutool)
set(CPACK_PACKAGE_VENDOR "bmutool developers")
set(CPACK_PACKAGE_CONTACT "bmutool developers <bmutool@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Service and monitoring tool for a battery energy-storage system")
set(CPACK_PACKAGE_DESCRIPTION
  "bmutool watches live values and cell tables of the BMU and its battery towers, reads and exports event logs, updates firmware and changes the inverter link settings; bmuctl does the same from the command line and bmusim simulates the device on 127.0.0.1.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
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
