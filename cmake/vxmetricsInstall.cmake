# Install rules. The runtime library (a shared build's libvxmetrics.so.1)
# always goes with the project that installs this one, also when it came in
# through add_subdirectory, so that an installed application finds it. With
# VXMETRICS_INSTALL_DEVELOPMENT: the headers, the link name or static archive,
# a CMake package (find_package(vxmetrics CONFIG REQUIRED) gives
# vxmetrics::vxmetrics) and a pkg-config file.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

if(NOT VXMETRICS_INSTALL_DEVELOPMENT)
  if(VXMETRICS_LIBRARY_TYPE STREQUAL "SHARED")
    install(TARGETS vxmetrics
      LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Runtime NAMELINK_SKIP
      RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Runtime)
  endif()
  return()
endif()

install(TARGETS vxmetrics EXPORT vxmetricsTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Runtime NAMELINK_COMPONENT Development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Runtime
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

install(FILES
    ${PROJECT_SOURCE_DIR}/platform/include/qel/messaging.h
    ${PROJECT_SOURCE_DIR}/include/qel/metricreader.h
    ${PROJECT_SOURCE_DIR}/include/qel/utf8.h
    ${PROJECT_SOURCE_DIR}/include/qel/vxmetrics_export.h
    ${PROJECT_SOURCE_DIR}/include/qel/vxmetricsw.h
    ${PROJECT_SOURCE_DIR}/platform/include/qel/vxdatetimew.h
    ${PROJECT_SOURCE_DIR}/platform/include/qel/vxexceptionw.h
    ${PROJECT_SOURCE_DIR}/platform/include/qel/vxlanguage.h
    ${PROJECT_SOURCE_DIR}/platform/include/qel/vxplatform_export.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/qel COMPONENT Development)

# What a static library's users must link as well: libmosquitto (which
# brings OpenSSL along), rabbitmq-c and OpenSSL. The CMake package finds
# them with the same module and packages.
if(VXMETRICS_LIBRARY_TYPE STREQUAL "STATIC")
  set(VXMETRICS_STATIC ON)
  get_filename_component(vxmetrics_mosquitto_dir "${Mosquitto_LIBRARY}" DIRECTORY)
  set(vxmetrics_mosquitto_flags "-lmosquitto")
  if(NOT vxmetrics_mosquitto_dir IN_LIST CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES)
    set(vxmetrics_mosquitto_flags "-L${vxmetrics_mosquitto_dir} ${vxmetrics_mosquitto_flags}")
  endif()
  get_target_property(vxmetrics_rabbitmq_library rabbitmq::rabbitmq LOCATION)
  get_filename_component(vxmetrics_rabbitmq_dir "${vxmetrics_rabbitmq_library}" DIRECTORY)
  set(vxmetrics_rabbitmq_flags "-lrabbitmq -lssl -lcrypto")
  if(NOT vxmetrics_rabbitmq_dir IN_LIST CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES)
    set(vxmetrics_rabbitmq_flags "-L${vxmetrics_rabbitmq_dir} ${vxmetrics_rabbitmq_flags}")
  endif()
  set(VXMETRICS_PC_PRIVATE "Libs.private: ${vxmetrics_mosquitto_flags} ${vxmetrics_rabbitmq_flags}")
else()
  set(VXMETRICS_STATIC OFF)
  set(VXMETRICS_PC_PRIVATE "")
endif()

set(VXMETRICS_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/vxmetrics)
install(EXPORT vxmetricsTargets NAMESPACE vxmetrics:: DESTINATION ${VXMETRICS_CMAKE_DIR}
  COMPONENT Development)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/vxmetricsConfig.cmake.in
  ${PROJECT_BINARY_DIR}/vxmetricsConfig.cmake INSTALL_DESTINATION ${VXMETRICS_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/vxmetricsConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/vxmetricsConfig.cmake ${PROJECT_BINARY_DIR}/vxmetricsConfigVersion.cmake
    ${PROJECT_SOURCE_DIR}/cmake/FindMosquitto.cmake
  DESTINATION ${VXMETRICS_CMAKE_DIR} COMPONENT Development)

file(RELATIVE_PATH VXMETRICS_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
configure_file(${PROJECT_SOURCE_DIR}/cmake/vxmetrics.pc.in ${PROJECT_BINARY_DIR}/vxmetrics.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/vxmetrics.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
  COMPONENT Development)
