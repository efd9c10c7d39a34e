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
install(FILES "${PROJECT_SOURCE_DIR}/README.md" "${PROJECT_SOURCE_DIR}/packaging/copyright"
        DESTINATION "${CMAKE_INSTALL_DOCDIR}")
