# cmake --install: the header, the library with its SONAME links, a CMake
# package exporting Korvane::korvane, and korvane.pc for pkg-config; where
# MPI was found, the distributed library and its header too, in the same
# package as Korvane::korvane_mpi.
include(CMakePackageConfigHelpers)

set(package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/Korvane)
set(libraries korvane)
set(headers ${PROJECT_SOURCE_DIR}/include/korvane.h)
if(KORVANE_MPI)
  list(APPEND libraries korvane_mpi)
  list(APPEND headers ${PROJECT_SOURCE_DIR}/include/korvane_mpi.h)
endif()
install(TARGETS ${libraries} EXPORT KorvaneTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${headers} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT KorvaneTargets NAMESPACE Korvane:: DESTINATION ${package_dir})

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/KorvaneConfig.cmake.in
  ${PROJECT_BINARY_DIR}/KorvaneConfig.cmake INSTALL_DESTINATION ${package_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/KorvaneConfigVersion.cmake COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/KorvaneConfig.cmake ${PROJECT_BINARY_DIR}/KorvaneConfigVersion.cmake
  DESTINATION ${package_dir})

# The .pc file finds the prefix from where it lies, so that an install
# with --prefix works as well.
file(RELATIVE_PATH pc_to_prefix /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
configure_file(${CMAKE_CURRENT_LIST_DIR}/korvane.pc.in ${PROJECT_BINARY_DIR}/korvane.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/korvane.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
