# Installs the schedulers' files (install(SCRIPT) of cmake/schedulers.cmake,
# which sets the quorvel_sched_* variables). Each file names the probes in the
# plugin directory of this install, whose prefix may differ from the
# configured one. Where that is the directory the schedulers' own plugin macro
# names ($USER1$ of Nagios, PluginDir of Icinga 2: an install below /usr, as a
# package makes), the files keep the macro; elsewhere (a source install to
# /usr/local, /opt, ...) they name the probes by their full path, and the
# Nagios definitions go beside the examples instead of into the directory
# Nagios reads at once, so that nothing active below /etc belongs to an
# install the system's packages do not know of.
set(prefix "${CMAKE_INSTALL_PREFIX}")
macro(below_prefix variable)
  if(NOT IS_ABSOLUTE "${${variable}}")
    set(${variable} "${prefix}/${${variable}}")
  endif()
endmacro()
set(plugins "${quorvel_sched_plugin_dir}")
below_prefix(plugins)
set(icinga2_dir "${quorvel_sched_icinga2_dir}")
below_prefix(icinga2_dir)
set(examples_dir "${quorvel_sched_examples_dir}")
below_prefix(examples_dir)
set(keep_macros FALSE)
if(plugins STREQUAL quorvel_sched_scheduler_plugins)
  set(keep_macros TRUE)
endif()
set(nagios_dir "${quorvel_sched_nagios_dir}")
if(nagios_dir STREQUAL "")
  if(keep_macros)
    set(nagios_dir "/etc/nagios-plugins/config")
  else()
    set(nagios_dir "${examples_dir}/nagios")
  endif()
endif()
below_prefix(nagios_dir)

# One directory per plugin path, each file renamed into place whole (installs side by side under ctest -j).
string(MD5 key "${plugins}")
set(stage "${quorvel_sched_build_dir}/install-${key}")
file(MAKE_DIRECTORY "${stage}")
function(stage_file source name from to)
  file(READ "${source}" text)
  if(NOT from STREQUAL to)
    string(REPLACE "${from}" "${to}" text "${text}")
  endif()
  string(RANDOM LENGTH 12 tag)
  file(WRITE "${stage}/${name}.${tag}" "${text}")
  file(RENAME "${stage}/${name}.${tag}" "${stage}/${name}")
endfunction()

if(keep_macros)
  stage_file("${quorvel_sched_source_dir}/icinga2/quorvel.conf" quorvel.conf "" "")
  stage_file("${quorvel_sched_source_dir}/nagios/quorvel.cfg" quorvel.cfg "" "")
else()
  stage_file("${quorvel_sched_source_dir}/icinga2/quorvel.conf" quorvel.conf "PluginDir + \"/probe_"
             "\"${plugins}/probe_")
  stage_file("${quorvel_sched_source_dir}/nagios/quorvel.cfg" quorvel.cfg "$USER1$/probe_" "${plugins}/probe_")
endif()
stage_file("${quorvel_sched_build_dir}/nrpe/quorvel.cfg" nrpe-quorvel.cfg "${quorvel_sched_example_plugins}/probe_"
           "${plugins}/probe_")
stage_file("${quorvel_sched_build_dir}/sudoers/quorvel" sudoers-quorvel "${quorvel_sched_example_plugins}/probe_"
           "${plugins}/probe_")

file(INSTALL DESTINATION "${icinga2_dir}" TYPE FILE FILES "${stage}/quorvel.conf")
file(INSTALL DESTINATION "${nagios_dir}" TYPE FILE FILES "${stage}/quorvel.cfg")
file(INSTALL DESTINATION "${examples_dir}" TYPE FILE FILES "${stage}/nrpe-quorvel.cfg" "${stage}/sudoers-quorvel")
