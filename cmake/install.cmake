# Installation (make install, PREFIX and DESTDIR) and the Debian package (make package).
include(GNUInstallDirs)

set(CORVELLA_UNIT_DIR "lib/systemd/system" CACHE STRING "Directory of the systemd unit, below the prefix")
set(CORVELLA_LIBEXEC_DIR "${CMAKE_INSTALL_LIBEXECDIR}/corvella")
set(CORVELLA_SAMPLE_DIR "${CMAKE_INSTALL_DATADIR}/corvella/sample")

install(TARGETS corvella RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(PROGRAMS dist/corvella-console DESTINATION ${CMAKE_INSTALL_BINDIR})
install(PROGRAMS dist/corvella-session DESTINATION ${CORVELLA_LIBEXEC_DIR})
install(FILES dist/corvella.cfg.5 DESTINATION ${CMAKE_INSTALL_MANDIR}/man5)
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/corvella)
# The caller's page, served by the WEB front: web/public as it is after the build.
install(DIRECTORY web/public/ DESTINATION ${CMAKE_INSTALL_DATADIR}/corvella/web)
# The sample host: only its files under version control (cmake/install-sample.cmake).
install(CODE "set(CORVELLA_SAMPLE_SOURCE \"${CMAKE_SOURCE_DIR}/examples/host\")
              set(CORVELLA_SAMPLE_DIR \"${CORVELLA_SAMPLE_DIR}\")")
install(SCRIPT cmake/install-sample.cmake)

# The unit and corvella(8) name installed paths: they are written at install time, for the
# prefix of that install (cmake --install --prefix, or the package's /usr), each install in a
# directory of its own, as installs to two places may run at once.
install(CODE "
  set(CORVELLA_BINARY \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/corvella\")
  set(CORVELLA_SESSION \"\${CMAKE_INSTALL_PREFIX}/${CORVELLA_LIBEXEC_DIR}/corvella-session\")
  set(CORVELLA_SAMPLE \"\${CMAKE_INSTALL_PREFIX}/${CORVELLA_SAMPLE_DIR}\")
  set(PROJECT_VERSION ${PROJECT_VERSION})
  string(MD5 written \"\$ENV{DESTDIR}|\${CMAKE_INSTALL_PREFIX}\")
  set(written \"${CMAKE_BINARY_DIR}/dist/\${written}\")
  configure_file(\"${CMAKE_SOURCE_DIR}/dist/corvella@.service.in\" \"\${written}/corvella@.service\" @ONLY)
  configure_file(\"${CMAKE_SOURCE_DIR}/dist/corvella.8.in\" \"\${written}/corvella.8\" @ONLY)
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CORVELLA_UNIT_DIR}\" TYPE FILE
       FILES \"\${written}/corvella@.service\")
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_MANDIR}/man8\" TYPE FILE
       FILES \"\${written}/corvella.8\")
")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME corvella)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Corvella developers <corvella@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "dial-in host for one line: a modem, telnet, SSH and web browsers")
set(CPACK_PACKAGE_DESCRIPTION "Callers reach the host through a modem on a serial port, or over\n\
telnet, raw TCP, SSH and from a web browser through its built-in virtual\n\
modem, log on, move files with XMODEM, XMODEM-CRC and 1K-XMODEM or\n\
external protocol programs, read and write mail, and the operator\n\
watches it all on an 80 x 25 console.\n\
The service corvella@NAME runs one host in /var/lib/corvella/NAME;\n\
a purge leaves the user corvella and /var/lib/corvella in place.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES TRUE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "tmux, adduser")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "lrzsz")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${CMAKE_SOURCE_DIR}/dist/debian/postinst;${CMAKE_SOURCE_DIR}/dist/debian/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)
