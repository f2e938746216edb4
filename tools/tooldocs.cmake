# The tools' man pages and bash completion.
#
# The man pages are made at build time by help2man from each tool's --help, so
# that every option is in them: VXMETRICS_MAN_PAGES AUTO makes them when
# help2man is found (and the tools can run here: not when cross-compiling), ON
# fails the configure without help2man, OFF makes none.
set(VXMETRICS_MAN_PAGES AUTO CACHE STRING "Make the tools' man pages with help2man (AUTO, ON, OFF)")
set_property(CACHE VXMETRICS_MAN_PAGES PROPERTY STRINGS AUTO ON OFF)
find_program(VXMETRICS_HELP2MAN help2man)
set(vxmetrics_make_man_pages OFF)
if(VXMETRICS_MAN_PAGES STREQUAL "ON")
  if(NOT VXMETRICS_HELP2MAN)
    message(FATAL_ERROR "VXMETRICS_MAN_PAGES=ON needs help2man (Debian: help2man)")
  endif()
  set(vxmetrics_make_man_pages ON)
elseif(VXMETRICS_MAN_PAGES STREQUAL "AUTO" AND VXMETRICS_HELP2MAN AND NOT CMAKE_CROSSCOMPILING)
  set(vxmetrics_make_man_pages ON)
elseif(NOT VXMETRICS_MAN_PAGES MATCHES "^(AUTO|ON|OFF)$")
  message(FATAL_ERROR "VXMETRICS_MAN_PAGES must be AUTO, ON or OFF, not ${VXMETRICS_MAN_PAGES}")
endif()

if(vxmetrics_make_man_pages)
  set(vxmetrics_man_pages)
  foreach(entry
      "vxmetrics-send|send one metric to the metrics store"
      "vxmetrics-relay|deliver the metrics of a file spool to a broker"
      "vxmetrics-spool|show what waits in a metrics file spool")
    string(REPLACE "|" ";" entry "${entry}")
    list(GET entry 0 tool)
    list(GET entry 1 description)
    set(page ${CMAKE_CURRENT_BINARY_DIR}/man/${tool}.1)
    add_custom_command(OUTPUT ${page}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/man
      COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/man/manpage.sh ${VXMETRICS_HELP2MAN} $<TARGET_FILE:${tool}>
              ${description} ${page}
      DEPENDS ${tool} ${CMAKE_CURRENT_SOURCE_DIR}/man/manpage.sh
      COMMENT "Making the man page of ${tool}"
      VERBATIM)
    list(APPEND vxmetrics_man_pages ${page})
  endforeach()
  add_custom_target(vxmetrics_man_pages ALL DEPENDS ${vxmetrics_man_pages})
  install(FILES ${vxmetrics_man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

# One completion script for the three tools, under each tool's name, where
# bash-completion looks for it when a tool's name is first completed.
foreach(tool vxmetrics-send vxmetrics-relay vxmetrics-spool)
  install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/completion/vxmetrics.bash
    DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME ${tool})
endforeach()
