# Read by cpack before it packs (CPACK_PROJECT_CONFIG_FILE). A Debian
# package only comes from a build for /usr, whose library folder is the
# multiarch one; another build folder would make a package with the files
# in the wrong places.
if(CPACK_GENERATOR STREQUAL "DEB" AND NOT CPACK_VESK32_INSTALL_PREFIX STREQUAL "/usr")
    message(FATAL_ERROR "this build folder installs to ${CPACK_VESK32_INSTALL_PREFIX}, not /usr: "
                        "make the Debian package with 'cmake --workflow --preset package' (build-pkg)")
endif()
