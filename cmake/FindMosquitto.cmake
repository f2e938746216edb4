# Finds libmosquitto (Debian: libmosquitto-dev) and defines the imported
# target Mosquitto::Mosquitto. Looked up by header and library, so that no
# pkg-config is needed.
find_path(Mosquitto_INCLUDE_DIR NAMES mosquitto.h)
find_library(Mosquitto_LIBRARY NAMES mosquitto)

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(Mosquitto REQUIRED_VARS Mosquitto_LIBRARY Mosquitto_INCLUDE_DIR)

if(Mosquitto_FOUND AND NOT TARGET Mosquitto::Mosquitto)
  add_library(Mosquitto::Mosquitto UNKNOWN IMPORTED)
  set_target_properties(Mosquitto::Mosquitto PROPERTIES
    IMPORTED_LOCATION "${Mosquitto_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${Mosquitto_INCLUDE_DIR}")
endif()
mark_as_advanced(Mosquitto_INCLUDE_DIR Mosquitto_LIBRARY)
