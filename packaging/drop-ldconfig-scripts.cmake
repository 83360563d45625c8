# Run by cpack once the .deb is made (CPACK_POST_BUILD_SCRIPTS). CPack adds
# postinst and postrm scripts that call ldconfig to any package with a
# library in a system folder; Debian refreshes the library cache through
# the ldconfig trigger instead (packaging/triggers), and the package needs
# no maintainer scripts at all. The package is unpacked and built again
# without them, root-owned as before.
foreach(package IN LISTS CPACK_PACKAGE_FILES)
    if(NOT package MATCHES "\\.deb$")
        continue()
    endif()
    set(tree ${package}.tree)
    file(REMOVE_RECURSE ${tree})
    execute_process(COMMAND dpkg-deb --raw-extract ${package} ${tree} COMMAND_ERROR_IS_FATAL ANY)
    file(REMOVE ${tree}/DEBIAN/postinst ${tree}/DEBIAN/postrm)
    execute_process(COMMAND dpkg-deb --root-owner-group --build ${tree} ${package}
                    OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
    file(REMOVE_RECURSE ${tree})
endforeach()
