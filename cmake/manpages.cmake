# One manual page per probe, section 1, made at build time by help2man from the
# probe's own --help and --version output (reshaped by man/help2man-input.sh)
# and the hand-written sections of man/<probe>.h2m: exit status, threshold
# ranges, files read. Installed compressed, as Debian keeps its pages.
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

  set(page "${QUORVEL_MAN_DIR}/${probe}.1")
  add_custom_command(
    OUTPUT "${page}" "${page}.gz"
    COMMAND "${HELP2MAN}" --no-info --section=1 ${include_option}
            "--output=${page}" "${wrapper}"
    COMMAND "${GZIP}" -9nf --keep "${page}"
    DEPENDS ${probe} "${PROJECT_SOURCE_DIR}/man/help2man-input.sh"
            $<$<BOOL:${include_option}>:${include_file}>
    COMMENT "Manual page ${probe}.1"
    VERBATIM)
  list(APPEND QUORVEL_MANPAGES_BUILT "${page}.gz")
endforeach()

add_custom_target(manpages ALL DEPENDS ${QUORVEL_MANPAGES_BUILT})
install(FILES ${QUORVEL_MANPAGES_BUILT} DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")

if(QUORVEL_TESTS)
  add_test(NAME manpages_render COMMAND bash "${PROJECT_SOURCE_DIR}/tests/manpage_test.sh" "${QUORVEL_MAN_DIR}"
                                        ${QUORVEL_PROBES})
  set_tests_properties(manpages_render PROPERTIES LABELS package TIMEOUT 120)
endif()
