# Run by cpack once each component is installed into its staging folder and
# before the packages are made (CPACK_PRE_BUILD_SCRIPTS): every package gets
# the Debian changelog and its lintian overrides, which a plain
# cmake --install leaves out.
foreach(entry IN LISTS CPACK_VESK32_PACKAGES)
    string(REPLACE "=" ";" entry "${entry}")
    list(GET entry 0 component)
    list(GET entry 1 package)
    set(share ${CPACK_TEMPORARY_DIRECTORY}/${component}${CPACK_PACKAGING_INSTALL_PREFIX}/share)
    if(NOT IS_DIRECTORY ${share})
        message(FATAL_ERROR "no staged files of component ${component} in ${share}")
    endif()
    file(INSTALL ${CPACK_VESK32_DEBIAN_CHANGELOG} DESTINATION ${share}/doc/${package}
         FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    file(INSTALL ${CPACK_VESK32_LINTIAN_OVERRIDES} DESTINATION ${share}/lintian/overrides
         FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    file(RENAME ${share}/lintian/overrides/lintian-overrides ${share}/lintian/overrides/${package})
endforeach()
