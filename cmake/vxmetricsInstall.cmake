# Install rules. The runtime library (a shared build's libvxmetrics.so.1)
# always goes with the project that installs this one, also when it came in
# through add_subdirectory, so that an installed application finds it. With
# VXMETRICS_INSTALL_DEVELOPMENT: the headers, the link name or static archive,
# a CMake package (find_package(vxmetrics CONFIG REQUIRED) gives
# vxmetrics::vxmetrics) and a pkg-config file.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# The broker clients' modules go where the library goes, where it looks for
# them; nothing links them, so they have no link name.
if(VXMETRICS_MODULES)
  install(TARGETS ${VXMETRICS_MODULES} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Runtime)
endif()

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
    ${PROJECT_SOURCE_DIR}/platform/include/qel/messagingtypes.h
    ${PROJECT_SOURCE_DIR}/platform/include/qel/transportscope.h
    ${PROJECT_SOURCE_DIR}/include/qel/metric.h
    ${PROJECT_SOURCE_DIR}/include/qel/metriccapture.h
    ${PROJECT_SOURCE_DIR}/include/qel/metricchecks.h
    ${PROJECT_SOURCE_DIR}/include/qel/metricreader.h
    ${PROJECT_SOURCE_DIR}/include/qel/utf8.h
    ${PROJECT_SOURCE_DIR}/include/qel/vxmetrics_export.h
    ${PROJECT_SOURCE_DIR}/include/qel/vxmetricsw.h
    ${PROJECT_SOURCE_DIR}/platform/include/qel/vxdatetimew.h
    ${PROJECT_SOURCE_DIR}/platform/include/qel/vxexceptionw.h
    ${PROJECT_SOURCE_DIR}/platform/include/qel/vxlanguage.h
    ${PROJECT_SOURCE_DIR}/platform/include/qel/vxplatform_export.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/qel COMPONENT Development)

# What a static library's users must link as well: the libraries of the
# modules linked in, libmosquitto (which brings OpenSSL along) for MQTT,
# rabbitmq-c and OpenSSL for AMQP. The CMake package finds them with the same
# module and packages. A shared library's users link none of them: its modules
# bring their own.
set(VXMETRICS_PC_PRIVATE "")
if(VXMETRICS_LIBRARY_TYPE STREQUAL "STATIC")
  set(VXMETRICS_STATIC ON)
  set(vxmetrics_private_flags "")
  if(VXMETRICS_WITH_MQTT)
    get_filename_component(vxmetrics_mosquitto_dir "${Mosquitto_LIBRARY}" DIRECTORY)
    set(vxmetrics_mosquitto_flags "-lmosquitto")
    if(NOT vxmetrics_mosquitto_dir IN_LIST CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES)
      set(vxmetrics_mosquitto_flags "-L${vxmetrics_mosquitto_dir} ${vxmetrics_mosquitto_flags}")
    endif()
    string(APPEND vxmetrics_private_flags " ${vxmetrics_mosquitto_flags}")
  endif()
  if(VXMETRICS_WITH_AMQP)
    get_target_property(vxmetrics_rabbitmq_library rabbitmq::rabbitmq LOCATION)
    get_filename_component(vxmetrics_rabbitmq_dir "${vxmetrics_rabbitmq_library}" DIRECTORY)
    set(vxmetrics_rabbitmq_flags "-lrabbitmq -lssl -lcrypto")
    if(NOT vxmetrics_rabbitmq_dir IN_LIST CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES)
      set(vxmetrics_rabbitmq_flags "-L${vxmetrics_rabbitmq_dir} ${vxmetrics_rabbitmq_flags}")
    endif()
    string(APPEND vxmetrics_private_flags " ${vxmetrics_rabbitmq_flags}")
  endif()
  if(vxmetrics_private_flags)
    set(VXMETRICS_PC_PRIVATE "Libs.private:${vxmetrics_private_flags}")
  endif()
else()
  set(VXMETRICS_STATIC OFF)
endif()
# The package's lines that find them again, for a static library alone.
set(VXMETRICS_PACKAGE_DEPENDENCIES "")
if(VXMETRICS_STATIC AND (VXMETRICS_WITH_MQTT OR VXMETRICS_WITH_AMQP))
  string(APPEND VXMETRICS_PACKAGE_DEPENDENCIES "include(CMakeFindDependencyMacro)\n")
endif()
if(VXMETRICS_STATIC AND VXMETRICS_WITH_MQTT)
  string(APPEND VXMETRICS_PACKAGE_DEPENDENCIES "# libmosquitto for MQTT, by the find module installed next to this file.\n"
    "list(PREPEND CMAKE_MODULE_PATH \"\${CMAKE_CURRENT_LIST_DIR}\")\n"
    "find_dependency(Mosquitto)\n"
    "list(POP_FRONT CMAKE_MODULE_PATH)\n")
endif()
if(VXMETRICS_STATIC AND VXMETRICS_WITH_AMQP)
  string(APPEND VXMETRICS_PACKAGE_DEPENDENCIES "# rabbitmq-c and OpenSSL for AMQP, by their own packages.\n"
    "find_dependency(rabbitmq-c CONFIG)\n"
    "find_dependency(OpenSSL)\n")
endif()

set(VXMETRICS_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/vxmetrics)
install(EXPORT vxmetricsTargets NAMESPACE vxmetrics:: DESTINATION ${VXMETRICS_CMAKE_DIR}
  COMPONENT Development)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/vxmetricsConfig.cmake.in
  ${PROJECT_BINARY_DIR}/vxmetricsConfig.cmake INSTALL_DESTINATION ${VXMETRICS_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/vxmetricsConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/vxmetricsConfig.cmake ${PROJECT_BINARY_DIR}/vxmetricsConfigVersion.cmake
  DESTINATION ${VXMETRICS_CMAKE_DIR} COMPONENT Development)
if(VXMETRICS_STATIC AND VXMETRICS_WITH_MQTT)
  install(FILES ${PROJECT_SOURCE_DIR}/cmake/FindMosquitto.cmake DESTINATION ${VXMETRICS_CMAKE_DIR}
    COMPONENT Development)
endif()

file(RELATIVE_PATH VXMETRICS_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
configure_file(${PROJECT_SOURCE_DIR}/cmake/vxmetrics.pc.in ${PROJECT_BINARY_DIR}/vxmetrics.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/vxmetrics.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
  COMPONENT Development)
