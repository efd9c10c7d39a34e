# Run by cpack while it stages the Debian package (CPACK_INSTALL_SCRIPTS): the
# files that only this package carries (file(INSTALL) adds the staging root).
if(CPACK_GENERATOR STREQUAL "DEB")
  file(INSTALL "${CPACK_QUORVEL_SOURCE_DIR}/packaging/lintian-overrides"
       DESTINATION "${CPACK_PACKAGING_INSTALL_PREFIX}/share/lintian/overrides" RENAME quorvel)
endif()
