# Installs the manual pages (install(SCRIPT) of cmake/manpages.cmake, which sets
# the quorvel_man_* variables). Each page names the path of its probe for the
# configured prefix; this install's prefix may differ, and a relative plugin
# directory lies below it, so every page is written anew for this install in a
# directory of its own under the build tree, then installed from there.
set(plugins "${quorvel_man_plugin_dir}")
if(NOT IS_ABSOLUTE "${plugins}")
  set(plugins "${CMAKE_INSTALL_PREFIX}/${plugins}")
endif()
set(destination "${quorvel_man_destination}")
if(NOT IS_ABSOLUTE "${destination}")
  set(destination "${CMAKE_INSTALL_PREFIX}/${destination}")
endif()

# One directory per plugin path, and each page renamed into place whole: installs
# side by side (the install and package tests under ctest -j) never read a half-written page.
string(MD5 key "${plugins}")
set(stage "${quorvel_man_build_dir}/install-${key}")
file(MAKE_DIRECTORY "${stage}")
set(pages "")
foreach(probe IN LISTS quorvel_man_probes)
  file(READ "${quorvel_man_build_dir}/${probe}.1" text)
  string(REPLACE "${quorvel_man_configured_plugins}/${probe}" "${plugins}/${probe}" text "${text}")
  string(RANDOM LENGTH 12 tag)
  set(scratch "${stage}/${probe}.1.${tag}")
  file(WRITE "${scratch}" "${text}")
  execute_process(COMMAND "${quorvel_man_gzip}" -9n "${scratch}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip of the manual page ${probe}.1 failed: ${status}")
  endif()
  file(RENAME "${scratch}.gz" "${stage}/${probe}.1.gz")
  list(APPEND pages "${stage}/${probe}.1.gz")
endforeach()
file(INSTALL DESTINATION "${destination}" TYPE FILE FILES ${pages})
