# Installation: the programs to bin/, their manual pages, bash completion, and the README and
# example scenarios as documentation; nothing of the tests or benchmarks. `cpack -G DEB` makes
# a Debian package of the same files, its dependencies read off the libraries the programs link.
include(GNUInstallDirs)

set(VOLTMON_PROGRAMS voltmon-sim)
if(TARGET voltmon-log)
  list(APPEND VOLTMON_PROGRAMS voltmon-log)
endif()
install(TARGETS ${VOLTMON_PROGRAMS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The simulated board, the firmware image it loads at every power-up and the web view's server
# module.
install(TARGETS voltmon_board voltmon_device voltmon_web LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/voltmon)

# Manual pages, written in scdoc and turned into roff at build time.
find_program(SCDOC scdoc)
if(NOT SCDOC)
  message(FATAL_ERROR "scdoc is needed for the manual pages: apt-get install scdoc (scripts/setup.sh does)")
endif()
set(VOLTMON_MAN_PAGES)
foreach(program ${VOLTMON_PROGRAMS})
  set(source ${CMAKE_SOURCE_DIR}/doc/${program}.1.scd)
  set(page ${CMAKE_BINARY_DIR}/man/${program}.1)
  add_custom_command(OUTPUT ${page}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
    COMMAND ${SCDOC} < ${source} > ${page}
    DEPENDS ${source}
    COMMENT "manual page ${program}(1)"
    VERBATIM)
  list(APPEND VOLTMON_MAN_PAGES ${page})
endforeach()
add_custom_target(voltmon_man_pages ALL DEPENDS ${VOLTMON_MAN_PAGES})
install(FILES ${VOLTMON_MAN_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

foreach(program ${VOLTMON_PROGRAMS})
  install(FILES ${CMAKE_SOURCE_DIR}/completions/${program} DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
endforeach()

install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The README's pictures, where its links point.
file(GLOB readme_pictures ${CMAKE_SOURCE_DIR}/doc/*.png)
install(FILES ${readme_pictures} DESTINATION ${CMAKE_INSTALL_DOCDIR}/doc)
if(EXISTS ${CMAKE_SOURCE_DIR}/scenarios)
  install(DIRECTORY ${CMAKE_SOURCE_DIR}/scenarios/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/scenarios)
endif()

set(CPACK_PACKAGE_NAME voltmon)
set(CPACK_PACKAGE_VENDOR "voltmon developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "simulated USB voltage monitor board and a logger for the real one")
set(CPACK_PACKAGE_DESCRIPTION "voltmon-sim runs the voltmon firmware on a simulated RP2350 board (serial report, \
OLED pictures, bus captures, scenarios for CI); voltmon-log reads a device's serial report on a PC.")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "voltmon developers")
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_GENERATOR DEB)
include(CPack)
