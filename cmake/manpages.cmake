# One manual page per probe, section 1, made at build time by help2man from the
# probe's own --help and --version output (reshaped by man/help2man-input.sh)
# and the hand-written sections of man/<probe>.h2m: exit status, threshold
# ranges, files read; and a note on where the probe is installed, from
# man/installed-location.h2m.in. Installed compressed, as Debian keeps its pages.
option(QUORVEL_MANPAGES "Generate and install the manual pages (needs help2man)" ON)
if(NOT QUORVEL_MANPAGES OR NOT QUORVEL_PROBES)
  return()
endif()

find_program(HELP2MAN help2man)
find_program(GZIP gzip)
if(NOT HELP2MAN OR NOT GZIP)
  message(FATAL_ERROR "help2man and gzip make the manual pages: run scripts/deps.sh, or configure "
                      "with -DQUORVEL_MANPAGES=OFF")
endif()

set(QUORVEL_MAN_DIR "${PROJECT_BINARY_DIR}/man")
# The plugin directory of an install with the configured prefix; a relative
# one lies below the prefix.
if(IS_ABSOLUTE "${QUORVEL_PLUGIN_DIR}")
  set(quorvel_configured_plugins "${QUORVEL_PLUGIN_DIR}")
else()
  set(quorvel_configured_plugins "${CMAKE_INSTALL_PREFIX}/${QUORVEL_PLUGIN_DIR}")
endif()
set(QUORVEL_MANPAGES_BUILT "")
foreach(probe ${QUORVEL_PROBES})
  # help2man runs what it is given with --help and --version; this wrapper,
  # named like the probe, hands both to the real binary through the reshaping.
  set(wrapper "${QUORVEL_MAN_DIR}/bin/${probe}")
  file(GENERATE OUTPUT "${wrapper}"
       CONTENT "#!/bin/sh\nexec /bin/sh '${PROJECT_SOURCE_DIR}/man/help2man-input.sh' '$<TARGET_FILE:${probe}>' \"$@\"\n"
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

  set(include_file "${PROJECT_SOURCE_DIR}/man/${probe}.h2m")
  set(include_option "")
  if(EXISTS "${include_file}")
    set(include_option "--include=${include_file}")
  else()
    message(WARNING "${probe}: no man/${probe}.h2m; its manual page lacks exit status, ranges and files")
  endif()

  set(QUORVEL_PROBE_PATH "${quorvel_configured_plugins}/${probe}")
  set(location_file "${QUORVEL_MAN_DIR}/${probe}-location.h2m")
  configure_file("${PROJECT_SOURCE_DIR}/man/installed-location.h2m.in" "${location_file}" @ONLY)

  set(page "${QUORVEL_MAN_DIR}/${probe}.1")
  add_custom_command(
    OUTPUT "${page}" "${page}.gz"
    COMMAND "${HELP2MAN}" --no-info --section=1 ${include_option} "--include=${location_file}"
            "--output=${page}" "${wrapper}"
    COMMAND "${GZIP}" -9nf --keep "${page}"
    DEPENDS ${probe} "${PROJECT_SOURCE_DIR}/man/help2man-input.sh" "${location_file}"
            $<$<BOOL:${include_option}>:${include_file}>
    COMMENT "Manual page ${probe}.1"
    VERBATIM)
  list(APPEND QUORVEL_MANPAGES_BUILT "${page}.gz")
endforeach()

add_custom_target(manpages ALL DEPENDS ${QUORVEL_MANPAGES_BUILT})
# The pages name the configured prefix; an install under another one (cpack
# installs below /usr, cmake --install --prefix anywhere) finishes them anew.
install(CODE "set(quorvel_man_probes \"${QUORVEL_PROBES}\")
  set(quorvel_man_build_dir \"${QUORVEL_MAN_DIR}\")
  set(quorvel_man_configured_plugins \"${quorvel_configured_plugins}\")
  set(quorvel_man_plugin_dir \"${QUORVEL_PLUGIN_DIR}\")
  set(quorvel_man_destination \"${CMAKE_INSTALL_MANDIR}/man1\")
  set(quorvel_man_gzip \"${GZIP}\")")
install(SCRIPT "${PROJECT_SOURCE_DIR}/cmake/manpages-install.cmake")

if(QUORVEL_TESTS)
  add_test(NAME manpages_render COMMAND bash "${PROJECT_SOURCE_DIR}/tests/manpage_test.sh" "${QUORVEL_MAN_DIR}"
                                        ${QUORVEL_PROBES})
  set_tests_properties(manpages_render PROPERTIES LABELS package TIMEOUT 120)
endif()
