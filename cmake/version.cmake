# Writes the version header: the project's version, and `git describe` when the sources are a
# git checkout. Run at every build (cmake -P), it rewrites the header only when the text
# changes, so a new commit shows in --version without reconfiguring and nothing rebuilds
# needlessly.
#   -DVERSION=... -DSOURCE_DIR=... -DOUTPUT=...
set(describe "")
find_program(GIT git)
if(GIT AND EXISTS "${SOURCE_DIR}/.git")
  execute_process(COMMAND "${GIT}" -C "${SOURCE_DIR}" describe --tags --always --dirty
                  OUTPUT_VARIABLE describe OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE failed)
  if(failed)
    set(describe "")
  endif()
endif()
set(text "// Generated at build time; do not edit.\n#pragma once\n#define VOLTMON_VERSION \"${VERSION}\"\n#define VOLTMON_GIT_DESCRIBE \"${describe}\"\n")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
else()
  set(old "")
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUTPUT}" "${text}")
endif()
