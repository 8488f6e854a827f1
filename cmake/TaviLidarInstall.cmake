include(CMakePackageConfigHelpers)

# Components, one per Debian package (cmake/TaviLidarPackaging.cmake):
# runtime (the shared libraries), dev (headers, CMake and pkg-config files,
# the unversioned link), tools (the programs) and python (the module).
install(TARGETS tavi_lidar
  EXPORT tavi_lidarTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/tavi_lidar DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  COMPONENT dev
  PATTERN "*.in" EXCLUDE)
install(FILES ${PROJECT_BINARY_DIR}/include/tavi_lidar/version.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tavi_lidar COMPONENT dev)

set(TAVI_LIDAR_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/tavi_lidar)
install(EXPORT tavi_lidarTargets
  NAMESPACE tavi_lidar::
  DESTINATION ${TAVI_LIDAR_CMAKE_DIR} COMPONENT dev)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/tavi_lidarConfig.cmake.in
  ${PROJECT_BINARY_DIR}/tavi_lidarConfig.cmake
  INSTALL_DESTINATION ${TAVI_LIDAR_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/tavi_lidarConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/tavi_lidarConfig.cmake
  ${PROJECT_BINARY_DIR}/tavi_lidarConfigVersion.cmake
  DESTINATION ${TAVI_LIDAR_CMAKE_DIR} COMPONENT dev)

file(RELATIVE_PATH TAVI_LIDAR_PC_TO_PREFIX "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
configure_file(${PROJECT_SOURCE_DIR}/cmake/tavi_lidar.pc.in ${PROJECT_BINARY_DIR}/tavi_lidar.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/tavi_lidar.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
  COMPONENT dev)

# Every package carries the copyright file Debian expects
# (/usr/share/doc/<package>/copyright); the doc component holds the guide.
foreach(tavi_component runtime dev tools python doc)
  if(tavi_component STREQUAL "runtime")
    set(tavi_package libtavi-lidar)
  elseif(tavi_component STREQUAL "dev")
    set(tavi_package libtavi-lidar-dev)
  elseif(tavi_component STREQUAL "tools")
    set(tavi_package tavi-lidar-tools)
  elseif(tavi_component STREQUAL "python")
    set(tavi_package python3-tavi-lidar)
  else()
    set(tavi_package tavi-lidar-doc)
  endif()
  install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian-copyright
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${tavi_package} RENAME copyright
          COMPONENT ${tavi_component})
endforeach()
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/guide
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/tavi-lidar-doc COMPONENT doc
        FILES_MATCHING PATTERN "*.md")
install(FILES ${PROJECT_SOURCE_DIR}/CHANGELOG.md
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/tavi-lidar-doc COMPONENT doc)

include(cmake/TaviLidarPackaging.cmake)
