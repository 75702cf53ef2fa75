# SPDX-License-Identifier: Apache-2.0
# The built library carries the soname libquarnel.so.9 and, when a machine
# is named, is built for it.
execute_process(COMMAND ${READELF} -d ${LIB} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${READELF} failed on ${LIB}")
endif()
if(NOT out MATCHES "Library soname: \\[libquarnel\\.so\\.9\\]")
  message(FATAL_ERROR "soname is not libquarnel.so.9:\n${out}")
endif()
message(STATUS "soname libquarnel.so.9")
if(MACHINE)
  execute_process(COMMAND ${READELF} -h ${LIB} OUTPUT_VARIABLE header)
  if(NOT header MATCHES "Machine: +${MACHINE}")
    message(FATAL_ERROR "library is not built for ${MACHINE}:\n${header}")
  endif()
  message(STATUS "machine ${MACHINE}")
endif()
