# The built library carries the soname libquarnel.so.9.
execute_process(COMMAND ${READELF} -d ${LIB} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${READELF} failed on ${LIB}")
endif()
if(NOT out MATCHES "Library soname: \\[libquarnel\\.so\\.9\\]")
  message(FATAL_ERROR "soname is not libquarnel.so.9:\n${out}")
endif()
message(STATUS "soname libquarnel.so.9")
