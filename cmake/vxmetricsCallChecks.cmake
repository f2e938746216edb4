# Compiles calls to the metrics object at configure time: a pointer where the
# bool useExceptions goes must not compile (it would turn a host name into
# useExceptions = true), and the valid calls beside them must. The configure
# fails otherwise. Run again whenever the header changes.
set(vxmetrics_call_source ${PROJECT_SOURCE_DIR}/tests/compile/pointer_as_policy.cpp)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/include/qel/vxmetricsw.h ${vxmetrics_call_source})
set(vxmetrics_saved_target_type ${CMAKE_TRY_COMPILE_TARGET_TYPE})
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
foreach(call RANGE 0 9)
  try_compile(vxmetrics_call_compiles ${CMAKE_BINARY_DIR}/call-checks/${call}
    SOURCES ${vxmetrics_call_source}
    COMPILE_DEFINITIONS -DCALL=${call}
    CMAKE_FLAGS "-DINCLUDE_DIRECTORIES=${PROJECT_SOURCE_DIR}/include;${PROJECT_SOURCE_DIR}/platform/include"
    CXX_STANDARD 17
    CXX_STANDARD_REQUIRED ON
    OUTPUT_VARIABLE vxmetrics_call_output)
  if(call EQUAL 0 AND NOT vxmetrics_call_compiles)
    message(FATAL_ERROR "The valid calls of tests/compile/pointer_as_policy.cpp do not compile:\n"
                        "${vxmetrics_call_output}")
  endif()
  if(call GREATER 0)
    string(TOLOWER "${vxmetrics_call_output}" vxmetrics_call_output)
    if(vxmetrics_call_compiles OR NOT vxmetrics_call_output MATCHES "deleted")
      message(FATAL_ERROR "Call ${call} of tests/compile/pointer_as_policy.cpp, a pointer where "
                          "useExceptions goes, is not refused as a deleted overload:\n${vxmetrics_call_output}")
    endif()
  endif()
  unset(vxmetrics_call_compiles CACHE)
  unset(vxmetrics_call_compiles)
endforeach()
set(CMAKE_TRY_COMPILE_TARGET_TYPE ${vxmetrics_saved_target_type})
message(STATUS "A pointer given where useExceptions goes fails to compile (9 calls); the valid calls compile")
