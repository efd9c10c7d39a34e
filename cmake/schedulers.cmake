# What the schedulers read: the Icinga 2 check commands, the Nagios command
# definitions, and the NRPE and sudoers examples, which are not active on
# install. Every destination is a cache variable, so that a package for another
# distribution can put the files where that distribution's schedulers look.
# Relative destinations are taken below CMAKE_INSTALL_PREFIX.
include(GNUInstallDirs)

set(QUORVEL_ICINGA2_DIR "${CMAKE_INSTALL_DATADIR}/icinga2/include/plugins-contrib.d"
    CACHE STRING "Directory of the Icinga 2 check commands (quorvel.conf): the template library's contribution directory")
set(QUORVEL_NAGIOS_DIR ""
    CACHE STRING "Directory of the Nagios command definitions (quorvel.cfg); empty: /etc/nagios-plugins/config (read \
by Debian's nagios.cfg) for an install to the schedulers' plugin directory, beside the examples otherwise")
set(QUORVEL_EXAMPLES_DIR "${CMAKE_INSTALL_DOCDIR}/examples"
    CACHE STRING "Directory of the NRPE and sudoers examples")
# The directory the schedulers' own plugin macro names ($USER1$ of Nagios, PluginDir of Icinga 2): installed
# there, the probes are named through the macro; installed elsewhere, by their full path.
set(QUORVEL_SCHEDULER_PLUGIN_DIR "/usr/lib/nagios/plugins"
    CACHE STRING "The plugin directory of the schedulers' configuration ($USER1$, PluginDir)")
# The examples in the build tree (run by the scheduler tests) name the probes in the plugin directory of an
# install below /usr; an install names its own.
if(IS_ABSOLUTE "${QUORVEL_PLUGIN_DIR}")
  set(QUORVEL_EXAMPLE_PLUGIN_DIR "${QUORVEL_PLUGIN_DIR}")
else()
  set(QUORVEL_EXAMPLE_PLUGIN_DIR "/usr/${QUORVEL_PLUGIN_DIR}")
endif()

set(QUORVEL_SCHEDULER_BUILD_DIR "${PROJECT_BINARY_DIR}/schedulers")
configure_file("${PROJECT_SOURCE_DIR}/schedulers/nrpe/quorvel.cfg.in" "${QUORVEL_SCHEDULER_BUILD_DIR}/nrpe/quorvel.cfg"
               @ONLY)
configure_file("${PROJECT_SOURCE_DIR}/schedulers/sudoers/quorvel.in" "${QUORVEL_SCHEDULER_BUILD_DIR}/sudoers/quorvel"
               @ONLY)

install(CODE "set(quorvel_sched_source_dir \"${PROJECT_SOURCE_DIR}/schedulers\")
  set(quorvel_sched_build_dir \"${QUORVEL_SCHEDULER_BUILD_DIR}\")
  set(quorvel_sched_plugin_dir \"${QUORVEL_PLUGIN_DIR}\")
  set(quorvel_sched_scheduler_plugins \"${QUORVEL_SCHEDULER_PLUGIN_DIR}\")
  set(quorvel_sched_example_plugins \"${QUORVEL_EXAMPLE_PLUGIN_DIR}\")
  set(quorvel_sched_icinga2_dir \"${QUORVEL_ICINGA2_DIR}\")
  set(quorvel_sched_nagios_dir \"${QUORVEL_NAGIOS_DIR}\")
  set(quorvel_sched_examples_dir \"${QUORVEL_EXAMPLES_DIR}\")")
install(SCRIPT "${PROJECT_SOURCE_DIR}/cmake/schedulers-install.cmake")

# The Debian package marks the files it installs below /etc as conffiles, so
# that an administrator's changes survive an upgrade.
# The package installs below /usr: an empty QUORVEL_NAGIOS_DIR means /etc/nagios-plugins/config there when
# the plugin directory is the schedulers' own.
set(quorvel_package_nagios_dir "${QUORVEL_NAGIOS_DIR}")
if(quorvel_package_nagios_dir STREQUAL "" AND QUORVEL_EXAMPLE_PLUGIN_DIR STREQUAL QUORVEL_SCHEDULER_PLUGIN_DIR)
  set(quorvel_package_nagios_dir "/etc/nagios-plugins/config")
endif()
if(IS_ABSOLUTE "${quorvel_package_nagios_dir}" AND quorvel_package_nagios_dir MATCHES "^/etc/")
  file(WRITE "${QUORVEL_SCHEDULER_BUILD_DIR}/conffiles" "${quorvel_package_nagios_dir}/quorvel.cfg\n")
  list(APPEND CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${QUORVEL_SCHEDULER_BUILD_DIR}/conffiles")
endif()

# The NRPE test runs the configured examples, with the probes staged where they name them.
if(TARGET scheduler_nrpe_test)
  target_compile_definitions(scheduler_nrpe_test PRIVATE QUORVEL_SCHEDULER_BUILD_DIR="${QUORVEL_SCHEDULER_BUILD_DIR}"
                             QUORVEL_EXAMPLE_PLUGIN_DIR="${QUORVEL_EXAMPLE_PLUGIN_DIR}")
endif()
