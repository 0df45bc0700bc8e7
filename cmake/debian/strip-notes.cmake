# Run by cpack on the staged package before it is packed: the .comment section (the compiler's
# and linker's version strings) taken out of every ELF file, as Debian's own packages have it.
# The build ID stays.
file(GLOB_RECURSE staged LIST_DIRECTORIES false "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
foreach(file IN LISTS staged)
  if(IS_SYMLINK "${file}")
    continue()
  endif()
  file(READ "${file}" magic LIMIT 4 HEX)
  if(magic STREQUAL "7f454c46")
    execute_process(COMMAND "${CPACK_STRIP_COMMAND}" --remove-section=.comment "${file}" RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "could not take the notes out of ${file}")
    endif()
  endif()
endforeach()
