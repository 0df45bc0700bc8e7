# Installation: the programs to bin/, their manual pages, bash completion, and the README and
# example scenarios as documentation; nothing of the tests or benchmarks. `cpack -G DEB` makes
# a Debian package of the same files, its dependencies read off the libraries the programs link,
# as Debian's own tools would want it: binaries stripped and hardened, manual pages gzipped,
# a copyright file and a changelog.
include(GNUInstallDirs)

# Hardened as Debian builds its packages: functions checked against their buffers' sizes
# (needs the optimiser, so not in a Debug build; not under the sanitizers, which check more),
# relocations read-only after start-up and bound at once. Executables are position-independent
# already (the compiler's default here).
if(NOT VOLTMON_SANITIZE AND NOT VOLTMON_FUZZ)
  foreach(target voltmon-sim voltmon-log voltmon_host voltmon_board voltmon_platform voltmon_firmware
                 voltmon_device voltmon_web)
    if(TARGET ${target})
      target_compile_definitions(${target} PRIVATE $<$<NOT:$<CONFIG:Debug>>:_FORTIFY_SOURCE=2>)
      target_link_options(${target} PRIVATE -Wl,-z,relro -Wl,-z,now)
    endif()
  endforeach()
endif()

set(VOLTMON_PROGRAMS voltmon-sim)
if(TARGET voltmon-log)
  list(APPEND VOLTMON_PROGRAMS voltmon-log)
endif()
install(TARGETS ${VOLTMON_PROGRAMS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The simulated board, the firmware image it loads at every power-up and the web view's server
# module.
install(TARGETS voltmon_board voltmon_device voltmon_web LIBRARY DESTINATION ${VOLTMON_PRIVATE_LIBDIR})

# Manual pages, written in scdoc and turned into roff at build time (build/man/, read by the
# tests and by `man -l`), and installed gzipped as man-db expects them. A page per program
# in section 1, the scenario file's format in section 5.
find_program(SCDOC scdoc)
find_program(GZIP gzip)
if(NOT SCDOC OR NOT GZIP)
  message(FATAL_ERROR "scdoc and gzip are needed for the manual pages: apt-get install scdoc gzip (scripts/setup.sh does)")
endif()
set(VOLTMON_PAGE_NAMES)
foreach(program ${VOLTMON_PROGRAMS})
  list(APPEND VOLTMON_PAGE_NAMES ${program}.1)
endforeach()
list(APPEND VOLTMON_PAGE_NAMES voltmon-scenario.5)
set(VOLTMON_BUILT_FILES)
foreach(name ${VOLTMON_PAGE_NAMES})
  set(source ${CMAKE_SOURCE_DIR}/doc/${name}.scd)
  set(page ${CMAKE_BINARY_DIR}/man/${name})
  string(REGEX REPLACE ".*\\." "" section ${name})
  add_custom_command(OUTPUT ${page} ${page}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
    COMMAND ${SCDOC} < ${source} > ${page}.scdoc
    COMMAND sed -f ${CMAKE_SOURCE_DIR}/cmake/man-page.sed ${page}.scdoc > ${page}
    COMMAND ${GZIP} -9nf -k ${page}
    DEPENDS ${source} ${CMAKE_SOURCE_DIR}/cmake/man-page.sed
    COMMENT "manual page ${name}"
    VERBATIM)
  list(APPEND VOLTMON_BUILT_FILES ${page} ${page}.gz)
  install(FILES ${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endforeach()

foreach(program ${VOLTMON_PROGRAMS})
  install(FILES ${CMAKE_SOURCE_DIR}/completions/${program} DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
endforeach()

install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The package's copyright file and changelog, where Debian keeps them. The changelog's newest
# entry is this version's, or the package would say one version and the changelog another.
set(VOLTMON_PACKAGE_RELEASE 1)
file(STRINGS ${CMAKE_SOURCE_DIR}/cmake/debian/changelog VOLTMON_CHANGELOG_TOP LIMIT_COUNT 1)
if(NOT VOLTMON_CHANGELOG_TOP MATCHES "^voltmon \\(${PROJECT_VERSION}-${VOLTMON_PACKAGE_RELEASE}\\) ")
  message(FATAL_ERROR "cmake/debian/changelog: its first entry is '${VOLTMON_CHANGELOG_TOP}', "
                      "not version ${PROJECT_VERSION}-${VOLTMON_PACKAGE_RELEASE}: add an entry for it")
endif()
set(changelog ${CMAKE_BINARY_DIR}/debian/changelog.Debian)
add_custom_command(OUTPUT ${changelog}.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/debian
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/cmake/debian/changelog ${changelog}
  COMMAND ${GZIP} -9nf ${changelog}
  DEPENDS ${CMAKE_SOURCE_DIR}/cmake/debian/changelog
  COMMENT "the package's changelog"
  VERBATIM)
list(APPEND VOLTMON_BUILT_FILES ${changelog}.gz)
add_custom_target(voltmon_package_files ALL DEPENDS ${VOLTMON_BUILT_FILES})
install(FILES ${changelog}.gz ${CMAKE_SOURCE_DIR}/cmake/debian/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
# What lintian would say of a package for Debian's archive that does not hold for this one.
install(FILES ${CMAKE_SOURCE_DIR}/cmake/debian/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
        RENAME voltmon)
# The README's pictures, where its links point.
file(GLOB readme_pictures ${CMAKE_SOURCE_DIR}/doc/*.png)
install(FILES ${readme_pictures} DESTINATION ${CMAKE_INSTALL_DOCDIR}/doc)
if(EXISTS ${CMAKE_SOURCE_DIR}/scenarios)
  install(DIRECTORY ${CMAKE_SOURCE_DIR}/scenarios/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/scenarios)
endif()

set(CPACK_PACKAGE_NAME voltmon)
set(CPACK_PACKAGE_VENDOR "voltmon developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "simulated USB voltage monitor board and a logger for the real one")
# The long description, paragraphs of lines under 80 columns each (CPack indents them and puts
# the summary above).
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION [=[voltmon is the firmware of a small single-channel USB voltage monitor (an
RP2350 board with one analog input, a 128 x 64 OLED and a USB serial report).

voltmon-sim runs that very firmware on a simulated board, in virtual time: the
serial report, pictures and animations of the panel, I2C bus captures for
GTKWave or sigrok, power cycles, a converter with noise, a terminal view, a
web view, and scenario files of timed steps with JUnit XML results for CI.

voltmon-log reads the device's serial report on a PC (or the simulator's) into
CSV, JSON lines, plots and a live chart in the terminal.]=])
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "voltmon developers <maintainers@users.noreply.c-seed-5d75bfd0.example>")
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${VOLTMON_PACKAGE_RELEASE})
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Read off the libraries: the shared libraries the programs link. Not read off: what they load
# at run time. PLplot loads its output drivers as modules (voltmon-log --plot writes PNG through
# the cairo driver); the completion scripts need bash-completion's helpers; the device's labels
# are Chinese, and the web view shows them in the browser's CJK fonts.
set(CPACK_DEBIAN_PACKAGE_DEPENDS plplot-driver-cairo)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "bash-completion, fonts-noto-cjk")
set(CPACK_STRIP_FILES ON)
# And, as Debian strips its own, without the compiler's notes (.comment) that nothing reads.
set(CPACK_STRIP_COMMAND ${CMAKE_STRIP})
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/cmake/debian/strip-notes.cmake)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_GENERATOR DEB)
include(CPack)
