# Debian package: cpack -G DEB in the build directory gives
# quorvel_<version>_<arch>.deb, installable with apt-get install ./quorvel_*.deb,
# with the probes stripped, and quorvel-dbgsym_<version>_<arch>.deb with their
# debugging symbols (under /usr/lib/debug/.build-id/).
# Its dependencies are found by dpkg-shlibdeps from the libraries the probes
# actually link (libc everywhere, libcurl for the container probe), never
# written by hand. The DEB generator installs below /usr.
set(QUORVEL_MAINTAINER "quorvel developers <developers@quorvel.example>"
    CACHE STRING "Maintainer field of the Debian package: a name and a mail address")
set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "quorvel")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "the quorvel developers")
set(CPACK_PACKAGE_CONTACT "${QUORVEL_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "monitoring probes for sockets, multipath, containers and Fibre Channel")
set(CPACK_DEBIAN_FILE_NAME "DEB-DEFAULT")
set(CPACK_DEBIAN_PACKAGE_SECTION "admin")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Files of this package alone (the lintian overrides), added while cpack stages
# it; the debugging symbols split out once it is built.
set(CPACK_INSTALL_SCRIPTS "${PROJECT_SOURCE_DIR}/cmake/package-debian.cmake")
set(CPACK_POST_BUILD_SCRIPTS "${PROJECT_SOURCE_DIR}/cmake/package-post-build.cmake")
set(CPACK_QUORVEL_SOURCE_DIR "${PROJECT_SOURCE_DIR}")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Four small probes a monitoring scheduler runs: each prints one status line with\n"
    "performance data and exits 0 (OK), 1 (WARNING), 2 (CRITICAL) or 3 (UNKNOWN).\n"
    "probe_sockets counts TCP sockets per state, probe_failover reports faulty\n"
    "multipath paths, probe_vessel counts running containers or their memory use,\n"
    "probe_hba reports Fibre Channel ports, traffic and link errors.")
string(REPLACE ";" "" CPACK_DEBIAN_PACKAGE_DESCRIPTION "${CPACK_DEBIAN_PACKAGE_DESCRIPTION}")
# A source archive (cpack --config CPackSourceConfig.cmake) holds the repository's tracked files only
# (cmake/package-source.cmake), whatever the build trees in the source tree are called.
# It is quorvel-<version>.tar.gz with the tree below quorvel-<version>/, the
# name and shape packaging/rpm/quorvel.spec (inside it) builds from.
set(CPACK_SOURCE_GENERATOR "TGZ")
set(CPACK_SOURCE_PACKAGE_FILE_NAME "${CPACK_PACKAGE_NAME}-${CPACK_PACKAGE_VERSION}")
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git(/|$)" "/build[^/]*/" "/fuzz/corpus-work/")
set(CPACK_PROJECT_CONFIG_FILE "${PROJECT_SOURCE_DIR}/cmake/package-source.cmake")
include(CPack)

# The package test builds the package with its own cpack output directory, so
# it never meets another cpack run or build in this tree (ctest -j).
if(QUORVEL_TESTS AND QUORVEL_PACKAGE_TESTS AND QUORVEL_PROBES)
  find_program(DPKG_SHLIBDEPS dpkg-shlibdeps)
  if(NOT DPKG_SHLIBDEPS)
    message(FATAL_ERROR "dpkg-shlibdeps (dpkg-dev) finds the package's dependencies: run scripts/deps.sh")
  endif()
  add_test(NAME install_layout
           COMMAND bash "${PROJECT_SOURCE_DIR}/tests/install_test.sh" "${PROJECT_BINARY_DIR}" "${PROJECT_VERSION}"
                   "${QUORVEL_MANPAGES}" "${QUORVEL_PLUGIN_DIR}" ${QUORVEL_PROBES})
  add_test(NAME package_deb
           COMMAND bash "${PROJECT_SOURCE_DIR}/tests/package_test.sh" "${PROJECT_BINARY_DIR}" "${PROJECT_VERSION}"
                   "${QUORVEL_MANPAGES}" "${QUORVEL_PLUGIN_DIR}" ${QUORVEL_PROBES})
  add_test(NAME package_lintian COMMAND bash "${PROJECT_SOURCE_DIR}/tests/lintian_test.sh" "${PROJECT_BINARY_DIR}")
  add_test(NAME package_source_archive COMMAND bash "${PROJECT_SOURCE_DIR}/tests/source_archive_test.sh"
                                               "${PROJECT_SOURCE_DIR}" "${PROJECT_VERSION}")
  set_tests_properties(install_layout package_deb package_lintian package_source_archive PROPERTIES LABELS package
                                                                                                   TIMEOUT 300)
  set_tests_properties(package_source_archive PROPERTIES SKIP_RETURN_CODE 77)
  set_tests_properties(package_lintian PROPERTIES SKIP_RETURN_CODE 77)
  # cpack first brings the build tree up to date, as does no other test: two of them at once build the same
  # targets over each other, and an install reads what a cpack may be linking. One at a time.
  set_tests_properties(install_layout package_deb package_lintian PROPERTIES RESOURCE_LOCK quorvel_build_tree)

  # The RPM test builds the RPMs from a source archive of this tree with
  # packaging/rpm/quorvel.spec, the whole build and its unit tests included.
  foreach(tool rpmbuild rpm2cpio rpmlint cpio)
    find_program(QUORVEL_${tool} ${tool})
    if(NOT QUORVEL_${tool})
      message(FATAL_ERROR "${tool} builds or checks the RPM package: run scripts/deps.sh")
    endif()
  endforeach()
  add_test(NAME package_rpm
           COMMAND bash "${PROJECT_SOURCE_DIR}/tests/rpm_test.sh" "${PROJECT_BINARY_DIR}" "${PROJECT_SOURCE_DIR}"
                   "${PROJECT_VERSION}" ${QUORVEL_PROBES})
  set_tests_properties(package_rpm PROPERTIES LABELS package TIMEOUT 900)
endif()
