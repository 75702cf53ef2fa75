# Debian packages through CPack, one per install component:
#   libquarnel9     runtime  the library with its soname link, and the logging stand-in
#   libquarnel-dev  dev      header, unversioned links, quarnel.pc, the CMake package
#   quarnel-tools   tools    quarnel-verify and its man page (when the tool is built)
# `cmake --build --preset default --target package` makes the amd64 ones, the
# aarch64 preset the arm64 ones, both in the build directory.

set(QUARNEL_PACKAGE_CONTACT "quarnel developers <quarnel@example.org>" CACHE STRING
  "Maintainer field of the Debian packages")
set(QUARNEL_DEB_RELEASE 1)
set(QUARNEL_DEB_VERSION ${PROJECT_VERSION}-${QUARNEL_DEB_RELEASE})

# Debian architecture of the build's target machine (the cross build's too).
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(QUARNEL_DEB_ARCH arm64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(QUARNEL_DEB_ARCH amd64)
else()
  execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE QUARNEL_DEB_ARCH
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()

# The changelog's newest entry must be this version: lintian and dpkg read it.
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/debian/changelog changelog_head LIMIT_COUNT 1)
if(NOT changelog_head MATCHES "^quarnel \\(${QUARNEL_DEB_VERSION}\\) ")
  message(FATAL_ERROR "cmake/debian/changelog does not start with version ${QUARNEL_DEB_VERSION}: ${changelog_head}")
endif()
# Compressed once at configure time, without name or time stamp, so that
# every build and architecture ships the same bytes.
set(QUARNEL_DEB_CHANGELOG ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog.Debian.gz)
file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/debian)
execute_process(COMMAND gzip -9nc ${CMAKE_CURRENT_LIST_DIR}/debian/changelog
  OUTPUT_FILE ${QUARNEL_DEB_CHANGELOG} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "gzip failed on cmake/debian/changelog")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/debian/changelog)

set(QUARNEL_DEB_COMPONENTS runtime dev)
if(TARGET quarnel-verify)
  list(APPEND QUARNEL_DEB_COMPONENTS tools)
endif()
set(QUARNEL_DEB_runtime_NAME libquarnel9)
set(QUARNEL_DEB_dev_NAME libquarnel-dev)
set(QUARNEL_DEB_tools_NAME quarnel-tools)

# Each package's copyright and changelog. They belong to the packages only,
# not to a plain `cmake --install` (EXCLUDE_FROM_ALL: component installs only).
foreach(component IN LISTS QUARNEL_DEB_COMPONENTS)
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian/copyright ${QUARNEL_DEB_CHANGELOG}
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${QUARNEL_DEB_${component}_NAME}
    COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quarnel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME quarnel-${PROJECT_VERSION}-${QUARNEL_DEB_ARCH})
set(CPACK_PACKAGE_CONTACT ${QUARNEL_PACKAGE_CONTACT})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL ${QUARNEL_DEB_COMPONENTS})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/debian/compress-man-pages.cmake)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${QUARNEL_DEB_RELEASE})
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${QUARNEL_DEB_ARCH})
set(CPACK_DEBIAN_PACKAGE_SOURCE quarnel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Run-time dependencies from the ELF files (libc6, libssl3, libstdc++6, ...);
# the shlibs file lets other packages' dpkg-shlibdeps find libquarnel9.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# The tool needs libquarnel.so.9, which no installed package holds yet: let
# dpkg-shlibdeps find it where the runtime package is staged. The dependency
# on libquarnel9 itself is stated below.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
  ${CMAKE_BINARY_DIR}/_CPack_Packages/Linux/DEB/${CPACK_PACKAGE_FILE_NAME}/runtime${CPACK_PACKAGING_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR})

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libquarnel9)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
# ldconfig runs through dpkg's trigger (CPack adds its own call as well).
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/debian/triggers)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "Authenticode signature verification for PE/COFF files
quarnel decides whether a Windows PE/COFF file carries a valid Authenticode
signature from the expected publisher, chained to a trusted certificate.
.
This package holds the shared library libquarnel.so.9 and the stand-in for
the platform's logging service (libquarnel-platform.so.1), which sends the
library's trace to syslog.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libquarnel-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libquarnel9 (= ${QUARNEL_DEB_VERSION})")
set(CPACK_DEBIAN_DEV_DESCRIPTION "Authenticode signature verification for PE/COFF files - development files
quarnel decides whether a Windows PE/COFF file carries a valid Authenticode
signature from the expected publisher, chained to a trusted certificate.
.
This package holds the C header, the pkg-config file quarnel.pc and the
CMake package (find_package(quarnel) gives quarnel::quarnel).")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME quarnel-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "libquarnel9 (= ${QUARNEL_DEB_VERSION})")
set(CPACK_DEBIAN_TOOLS_DESCRIPTION "Authenticode signature verification for PE/COFF files - tool
quarnel decides whether a Windows PE/COFF file carries a valid Authenticode
signature from the expected publisher, chained to a trusted certificate.
.
This package holds quarnel-verify, which verifies files under the built-in
policy or one given on its command line, and shows what a signature holds.")

include(CPack)
