# Installs the library with its header, a pkg-config file and a CMake package
# (find_package(quarnel) gives quarnel::quarnel).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(TARGETS quarnel quarnel_platform EXPORT quarnelTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES include/quarnel.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT quarnelTargets NAMESPACE quarnel:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/quarnel)
configure_package_config_file(cmake/quarnelConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/quarnelConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/quarnel)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/quarnelConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/quarnelConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/quarnelConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/quarnel)
configure_file(cmake/quarnel.pc.in ${CMAKE_CURRENT_BINARY_DIR}/quarnel.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/quarnel.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
