# Run by cpack once the packages are built (CPACK_POST_BUILD_SCRIPTS): the
# debugging symbols of every Debian package go to a -dbgsym package, which is
# written straight to cpack's output directory (the packages themselves are
# still in cpack's working directory and are copied there afterwards).
if(CPACK_GENERATOR STREQUAL "DEB")
  foreach(package IN LISTS CPACK_PACKAGE_FILES)
    if(package MATCHES "\\.deb$")
      execute_process(COMMAND bash "${CPACK_QUORVEL_SOURCE_DIR}/packaging/split-debug-symbols.sh" "${package}"
                              "${CPACK_OUTPUT_FILE_PREFIX}"
                      RESULT_VARIABLE status)
      if(NOT status EQUAL 0)
        message(FATAL_ERROR "splitting the debugging symbols out of ${package} failed")
      endif()
    endif()
  endforeach()
endif()
