# Install rules: the library with its SOVERSION, the headers, a CMake package
# (find_package(vxmetrics CONFIG REQUIRED) gives vxmetrics::vxmetrics) and a
# pkg-config file.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(TARGETS vxmetrics EXPORT vxmetricsTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

install(FILES
    ${PROJECT_SOURCE_DIR}/include/qel/messaging.h
    ${PROJECT_SOURCE_DIR}/include/qel/vxmetrics_export.h
    ${PROJECT_SOURCE_DIR}/include/qel/vxmetricsw.h
    ${PROJECT_SOURCE_DIR}/platform/include/qel/vxdatetimew.h
    ${PROJECT_SOURCE_DIR}/platform/include/qel/vxexceptionw.h
    ${PROJECT_SOURCE_DIR}/platform/include/qel/vxplatform_export.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/qel)

set(VXMETRICS_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/vxmetrics)
install(EXPORT vxmetricsTargets NAMESPACE vxmetrics:: DESTINATION ${VXMETRICS_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/vxmetricsConfig.cmake.in
  ${PROJECT_BINARY_DIR}/vxmetricsConfig.cmake INSTALL_DESTINATION ${VXMETRICS_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/vxmetricsConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/vxmetricsConfig.cmake ${PROJECT_BINARY_DIR}/vxmetricsConfigVersion.cmake
  DESTINATION ${VXMETRICS_CMAKE_DIR})

file(RELATIVE_PATH VXMETRICS_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
configure_file(${PROJECT_SOURCE_DIR}/cmake/vxmetrics.pc.in ${PROJECT_BINARY_DIR}/vxmetrics.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/vxmetrics.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
