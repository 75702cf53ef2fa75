# CPack pre-build script: Debian ships manual pages compressed with gzip -9n.
# Runs on every component's staging tree before the packages are made.
file(GLOB_RECURSE files "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*.[1-9]")
foreach(page IN LISTS files)
  if(page MATCHES "/share/man/man[1-9]/[^/]+\\.[1-9]$" AND NOT IS_SYMLINK "${page}")
    execute_process(COMMAND gzip -9nf "${page}" RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "gzip failed on ${page}")
    endif()
  endif()
endforeach()
