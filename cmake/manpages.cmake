# One manual page per probe, section 1, made at build time by help2man from the
# probe's own --help and --version output (reshaped by man/help2man-input.sh),
# the hand-written sections of man/<probe>.h2m (exit status, files read), what
# every page says (man/all-probes.h2m), a note on where the probe is installed
# (man/installed-location.h2m.in) and, in the probes that judge a range, the
# README's section on ranges (made into an include file by
# man/readme-section.awk, so that the two never differ). Installed compressed,
# as Debian keeps its pages.
option(QUORVEL_MANPAGES "Generate and install the manual pages (needs help2man)" ON)
if(NOT QUORVEL_MANPAGES OR NOT QUORVEL_PROBES)
  return()
endif()

find_program(HELP2MAN help2man)
find_program(GZIP gzip)
find_program(AWK awk)
if(NOT HELP2MAN OR NOT GZIP OR NOT AWK)
  message(FATAL_ERROR "help2man, gzip and awk make the manual pages: run scripts/deps.sh, or configure "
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

# The probes with -w and -c, whose pages explain the range texts.
set(QUORVEL_RANGE_PROBES probe_failover probe_hba probe_sockets probe_vessel)
set(ranges_include "${QUORVEL_MAN_DIR}/threshold-ranges.h2m")
add_custom_command(
  OUTPUT "${ranges_include}"
  COMMAND "${AWK}" -v "heading=Threshold ranges" -v "section=THRESHOLD RANGES"
          -f "${PROJECT_SOURCE_DIR}/man/readme-section.awk" "${PROJECT_SOURCE_DIR}/README.md" > "${ranges_include}"
  DEPENDS "${PROJECT_SOURCE_DIR}/man/readme-section.awk" "${PROJECT_SOURCE_DIR}/README.md"
  COMMENT "Threshold ranges of the manual pages, from the README"
  VERBATIM)
# probe_failover's page shows the README's section on NVMe over Fabrics hosts, its state table included.
set(nvme_include "${QUORVEL_MAN_DIR}/nvme-over-fabrics.h2m")
add_custom_command(
  OUTPUT "${nvme_include}"
  COMMAND "${AWK}" -v "heading=NVMe over Fabrics hosts" -v "section=NVME OVER FABRICS HOSTS"
          -f "${PROJECT_SOURCE_DIR}/man/readme-section.awk" "${PROJECT_SOURCE_DIR}/README.md" > "${nvme_include}"
  DEPENDS "${PROJECT_SOURCE_DIR}/man/readme-section.awk" "${PROJECT_SOURCE_DIR}/README.md"
  COMMENT "NVMe over Fabrics hosts of probe_failover's manual page, from the README"
  VERBATIM)
set(shared_include "${PROJECT_SOURCE_DIR}/man/all-probes.h2m")
foreach(probe ${QUORVEL_PROBES})
  # help2man runs what it is given with --help and --version; this wrapper,
  # named like the probe, hands both to the real binary through the reshaping.
  set(wrapper "${QUORVEL_MAN_DIR}/bin/${probe}")
  file(GENERATE OUTPUT "${wrapper}"
       CONTENT "#!/bin/sh\nexec /bin/sh '${PROJECT_SOURCE_DIR}/man/help2man-input.sh' '$<TARGET_FILE:${probe}>' \"$@\"\n"
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

  # help2man keeps the sections in the order the include files first name them, and adds the text
  # of a section named again to it: the ranges come before the probe's exit status, the shared
  # note after it.
  set(include_files "")
  if(probe IN_LIST QUORVEL_RANGE_PROBES)
    list(APPEND include_files "${ranges_include}")
  endif()
  if(probe STREQUAL "probe_failover")
    list(APPEND include_files "${nvme_include}")
  endif()
  set(include_file "${PROJECT_SOURCE_DIR}/man/${probe}.h2m")
  if(EXISTS "${include_file}")
    list(APPEND include_files "${include_file}")
  else()
    message(WARNING "${probe}: no man/${probe}.h2m; its manual page lacks exit status and files")
  endif()
  list(APPEND include_files "${shared_include}")
  list(TRANSFORM include_files PREPEND "--include=" OUTPUT_VARIABLE include_options)

  set(QUORVEL_PROBE_PATH "${quorvel_configured_plugins}/${probe}")
  set(location_file "${QUORVEL_MAN_DIR}/${probe}-location.h2m")
  configure_file("${PROJECT_SOURCE_DIR}/man/installed-location.h2m.in" "${location_file}" @ONLY)

  set(page "${QUORVEL_MAN_DIR}/${probe}.1")
  add_custom_command(
    OUTPUT "${page}" "${page}.gz"
    COMMAND "${HELP2MAN}" --no-info --section=1 ${include_options} "--include=${location_file}"
            "--output=${page}" "${wrapper}"
    COMMAND "${GZIP}" -9nf --keep "${page}"
    DEPENDS ${probe} "${PROJECT_SOURCE_DIR}/man/help2man-input.sh" ${include_files} "${location_file}"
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
