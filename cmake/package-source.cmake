# Read by cpack for each package it makes (CPACK_PROJECT_CONFIG_FILE). For the
# source archive (the only run that sets CPACK_IGNORE_FILES) it leaves out
# every file the repository does not track, so that a build tree of any name,
# a lab's logs or an editor's files never reach the archive. Outside a git
# work tree (an unpacked archive, say) it leaves out the build trees it finds:
# the directories that hold a CMakeCache.txt.
if(DEFINED CPACK_IGNORE_FILES)
  set(quorvel_source "${CPACK_QUORVEL_SOURCE_DIR}")
  string(REGEX REPLACE "([][.*+?^$(){}|\\\\])" "\\\\\\1" quorvel_source_pattern "${quorvel_source}")
  find_program(quorvel_git git)
  set(quorvel_top "")
  if(quorvel_git)
    execute_process(COMMAND "${quorvel_git}" -C "${quorvel_source}" rev-parse --show-toplevel
                    OUTPUT_VARIABLE quorvel_top OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
  if(quorvel_top AND quorvel_top STREQUAL quorvel_source)
    # Untracked and ignored files, an untracked directory as one entry ending in "/".
    execute_process(COMMAND "${quorvel_git}" -c core.quotePath=false -C "${quorvel_source}" ls-files --others
                            --directory
                    OUTPUT_VARIABLE quorvel_untracked RESULT_VARIABLE quorvel_status)
    if(NOT quorvel_status EQUAL 0)
      message(FATAL_ERROR "git ls-files in ${quorvel_source} failed (${quorvel_status}): the source archive would "
                          "take untracked files")
    endif()
    string(REPLACE "\n" ";" quorvel_untracked "${quorvel_untracked}")
  else()
    file(GLOB_RECURSE quorvel_caches LIST_DIRECTORIES false RELATIVE "${quorvel_source}"
         "${quorvel_source}/CMakeCache.txt")
    set(quorvel_untracked "")
    foreach(cache IN LISTS quorvel_caches)
      get_filename_component(tree "${cache}" DIRECTORY)
      list(APPEND quorvel_untracked "${tree}/")
    endforeach()
  endif()
  foreach(path IN LISTS quorvel_untracked)
    if(path STREQUAL "" OR path STREQUAL "/")
      continue()
    endif()
    string(REGEX REPLACE "([][.*+?^$(){}|\\\\])" "\\\\\\1" pattern "${path}")
    if(path MATCHES "/$")
      list(APPEND CPACK_IGNORE_FILES "^${quorvel_source_pattern}/${pattern}")
    else()
      list(APPEND CPACK_IGNORE_FILES "^${quorvel_source_pattern}/${pattern}$")
    endif()
  endforeach()
endif()
