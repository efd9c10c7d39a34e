# The lab: each job script under tests/lab/scenarios/ is one test, run in a fresh
# guest by run-scenario.sh with the probes of this build tree. A scenario's label
# is "lab" unless its "# lab-label:" line names another; one labelled lab-large is
# registered only with -DQUORVEL_LAB_LARGE=ON (it takes longer than the suite should).
# Each guest has as many processors as the host, up to 4 (boot.sh), and 4 GiB; a scenario takes
# that many of ctest's -j slots: with -j15 three guests (12 GiB) run side by side and other tests
# beside them, with -j2 one guest of 2 processors at a time.
execute_process(COMMAND nproc OUTPUT_VARIABLE lab_processors OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT lab_processors MATCHES "^[1-9][0-9]*$" OR lab_processors GREATER 4)
  set(lab_processors 4)
endif()
option(QUORVEL_LAB_LARGE "Also register the lab's large scenarios (label lab-large)" OFF)
set(lab_dir ${CMAKE_CURRENT_SOURCE_DIR}/lab)
file(GLOB lab_scenarios CONFIGURE_DEPENDS ${lab_dir}/scenarios/*.sh)
foreach(scenario ${lab_scenarios})
  get_filename_component(name ${scenario} NAME_WE)
  file(STRINGS ${scenario} label_line REGEX "^# lab-label: ")
  file(STRINGS ${scenario} limit_line REGEX "^# lab-limit: ")
  set(label lab)
  if(label_line)
    string(REGEX REPLACE "^# lab-label: *" "" label "${label_line}")
  endif()
  set(limit 600)
  if(limit_line)
    string(REGEX REPLACE "^# lab-limit: *" "" limit "${limit_line}")
  endif()
  if(label STREQUAL "lab-large" AND NOT QUORVEL_LAB_LARGE)
    continue()
  endif()
  add_test(NAME lab_${name}
           COMMAND bash ${lab_dir}/run-scenario.sh ${name} --bin ${PROJECT_BINARY_DIR}
                   --out ${PROJECT_BINARY_DIR}/lab/${name})
  # The time limit of the boot is the scenario's; ctest's own is above it, with room for
  # building the image (a few minutes) while the guest waits for it.
  math(EXPR test_timeout "${limit} + 900")
  set_tests_properties(lab_${name} PROPERTIES LABELS ${label} SKIP_RETURN_CODE 77 PROCESSORS ${lab_processors}
                       TIMEOUT ${test_timeout})
endforeach()
