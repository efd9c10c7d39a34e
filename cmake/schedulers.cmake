# What the schedulers read: the Icinga 2 check commands, the Nagios command
# definitions, and the NRPE and sudoers examples, which are not active on
# install. Every destination is a cache variable, so that a package for another
# distribution can put the files where that distribution's schedulers look.
# Relative destinations are taken below CMAKE_INSTALL_PREFIX.
include(GNUInstallDirs)

set(QUORVEL_ICINGA2_DIR "${CMAKE_INSTALL_DATADIR}/icinga2/include/plugins-contrib.d"
    CACHE STRING "Directory of the Icinga 2 check commands (quorvel.conf): the template library's contribution directory")
set(QUORVEL_NAGIOS_DIR "/etc/nagios-plugins/config"
    CACHE STRING "Directory of the Nagios command definitions (quorvel.cfg), one that nagios.cfg reads with cfg_dir")
set(QUORVEL_EXAMPLES_DIR "${CMAKE_INSTALL_DOCDIR}/examples"
    CACHE STRING "Directory of the NRPE and sudoers examples")
# The examples name the probes by their full path as installed by a package,
# whose prefix is /usr whatever this build's prefix is.
if(IS_ABSOLUTE "${QUORVEL_PLUGIN_DIR}")
  set(quorvel_default_example_plugin_dir "${QUORVEL_PLUGIN_DIR}")
else()
  set(quorvel_default_example_plugin_dir "/usr/${QUORVEL_PLUGIN_DIR}")
endif()
set(QUORVEL_EXAMPLE_PLUGIN_DIR "${quorvel_default_example_plugin_dir}"
    CACHE STRING "Full path of the plugin directory that the NRPE and sudoers examples name")

set(QUORVEL_SCHEDULER_BUILD_DIR "${PROJECT_BINARY_DIR}/schedulers")
configure_file("${PROJECT_SOURCE_DIR}/schedulers/nrpe/quorvel.cfg.in" "${QUORVEL_SCHEDULER_BUILD_DIR}/nrpe/quorvel.cfg"
               @ONLY)
configure_file("${PROJECT_SOURCE_DIR}/schedulers/sudoers/quorvel.in" "${QUORVEL_SCHEDULER_BUILD_DIR}/sudoers/quorvel"
               @ONLY)

install(FILES "${PROJECT_SOURCE_DIR}/schedulers/icinga2/quorvel.conf" DESTINATION "${QUORVEL_ICINGA2_DIR}")
install(FILES "${PROJECT_SOURCE_DIR}/schedulers/nagios/quorvel.cfg" DESTINATION "${QUORVEL_NAGIOS_DIR}")
install(FILES "${QUORVEL_SCHEDULER_BUILD_DIR}/nrpe/quorvel.cfg" DESTINATION "${QUORVEL_EXAMPLES_DIR}"
        RENAME "nrpe-quorvel.cfg")
install(FILES "${QUORVEL_SCHEDULER_BUILD_DIR}/sudoers/quorvel" DESTINATION "${QUORVEL_EXAMPLES_DIR}"
        RENAME "sudoers-quorvel")

# The Debian package marks the files it installs below /etc as conffiles, so
# that an administrator's changes survive an upgrade.
if(IS_ABSOLUTE "${QUORVEL_NAGIOS_DIR}" AND QUORVEL_NAGIOS_DIR MATCHES "^/etc/")
  file(WRITE "${QUORVEL_SCHEDULER_BUILD_DIR}/conffiles" "${QUORVEL_NAGIOS_DIR}/quorvel.cfg\n")
  list(APPEND CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${QUORVEL_SCHEDULER_BUILD_DIR}/conffiles")
endif()

# The NRPE test runs the configured examples, with the probes staged where they name them.
if(TARGET scheduler_nrpe_test)
  target_compile_definitions(scheduler_nrpe_test PRIVATE QUORVEL_SCHEDULER_BUILD_DIR="${QUORVEL_SCHEDULER_BUILD_DIR}"
                             QUORVEL_EXAMPLE_PLUGIN_DIR="${QUORVEL_EXAMPLE_PLUGIN_DIR}")
endif()
