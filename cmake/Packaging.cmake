# Installation and the Debian package: the three programs in bin/, the console's desktop entry
# and icon, a man page per program.
include(GNUInstallDirs)

set(paydesk_packaging ${PROJECT_SOURCE_DIR}/packaging)
install(TARGETS paydesk-simulator RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${paydesk_packaging}/man/paydesk-simulator.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
if(TARGET paydesk-cli)
  install(TARGETS paydesk-cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${paydesk_packaging}/man/paydesk-cli.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()
if(TARGET paydesk)
  install(TARGETS paydesk RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${paydesk_packaging}/man/paydesk.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${paydesk_packaging}/paydesk.desktop
          DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  install(FILES ${paydesk_packaging}/paydesk.svg
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME paydesk)
set(CPACK_PACKAGE_VENDOR "paydesk")
set(CPACK_PACKAGE_CONTACT "paydesk developers <paydesk@example.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "WeChat Pay merchant console, command-line tool and gateway simulator")
set(CPACK_PACKAGE_DESCRIPTION
    "paydesk calls the WeChat Pay merchant interface (v2, XML over HTTPS): a Qt console,\n\
the command-line tool paydesk-cli and the local gateway simulator paydesk-simulator.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
# The shared libraries the programs link (OpenSSL, libcurl, expat, Qt, ZXing, toml++, zlib)
# become the package's dependencies, with the versions of the build machine.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
