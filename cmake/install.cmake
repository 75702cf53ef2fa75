# SPDX-License-Identifier: Apache-2.0
# Installs the library with its headers, a pkg-config file and a CMake package
# (find_package(quarnel) gives quarnel::quarnel), in the components that the
# Debian packages are made of: runtime (the shared libraries), dev (header,
# unversioned links, pkg-config file, CMake package); the tool installs itself
# as the tools component.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(TARGETS quarnel quarnel_platform EXPORT quarnelTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES include/quarnel.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)
install(FILES include/quarnel/log_printf.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quarnel COMPONENT dev)
install(EXPORT quarnelTargets NAMESPACE quarnel:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/quarnel COMPONENT dev)
configure_package_config_file(cmake/quarnelConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/quarnelConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/quarnel)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/quarnelConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/quarnelConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/quarnelConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/quarnel COMPONENT dev)

# The pkg-config file finds the prefix from its own place, however deep the
# library directory is (lib/x86_64-linux-gnu/pkgconfig is three levels down).
# That holds only where it is installed, so the build tree keeps it out of
# sight (a quarnel.pc there would point at a wrong prefix) and offers
# quarnel-uninstalled.pc instead, which pkg-config prefers when the build
# directory is on PKG_CONFIG_PATH: the sources' headers, the built libraries,
# and a run path to them, so that a program built against the tree runs
# against it.
file(RELATIVE_PATH QUARNEL_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
configure_file(cmake/quarnel.pc.in ${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/install-pkgconfig/quarnel.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/install-pkgconfig/quarnel.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)
file(REMOVE ${CMAKE_CURRENT_BINARY_DIR}/quarnel.pc)
configure_file(cmake/quarnel-uninstalled.pc.in ${CMAKE_CURRENT_BINARY_DIR}/quarnel-uninstalled.pc.in @ONLY)
file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/quarnel-uninstalled.pc
  INPUT ${CMAKE_CURRENT_BINARY_DIR}/quarnel-uninstalled.pc.in)
