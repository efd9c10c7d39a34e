# Installation layout. The probes are not commands for a shell's PATH but
# programs a monitoring scheduler starts by their full path, so they go to the
# plugin directory that the schedulers and the distributions' plugin packages
# use. Nothing is stripped unless asked for (cmake --install <build> --strip).
include(GNUInstallDirs)

set(QUORVEL_PLUGIN_DIR "lib/nagios/plugins"
    CACHE STRING "Directory the probes are installed to; relative paths are taken below CMAKE_INSTALL_PREFIX")
if(QUORVEL_PROBES)
  install(TARGETS ${QUORVEL_PROBES} RUNTIME DESTINATION "${QUORVEL_PLUGIN_DIR}")
endif()

# The changelog, in the format of Debian's, compressed as Debian keeps it (no
# name or time stamp in the gzip header, so every build gives the same file).
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/packaging/changelog")
execute_process(COMMAND gzip -9nc "${PROJECT_SOURCE_DIR}/packaging/changelog"
                OUTPUT_FILE "${PROJECT_BINARY_DIR}/changelog.gz" RESULT_VARIABLE quorvel_gzip_status)
if(NOT quorvel_gzip_status EQUAL 0)
  message(FATAL_ERROR "gzip of packaging/changelog failed: ${quorvel_gzip_status}")
endif()

install(FILES "${PROJECT_SOURCE_DIR}/README.md" "${PROJECT_SOURCE_DIR}/NEWS" "${PROJECT_SOURCE_DIR}/packaging/copyright"
              "${PROJECT_BINARY_DIR}/changelog.gz"
        DESTINATION "${CMAKE_INSTALL_DOCDIR}")
