# Run by cpack once each component is installed into its staging folder and
# before the packages are made (CPACK_PRE_BUILD_SCRIPTS): every package gets
# the Debian changelog and its lintian overrides, which a plain
# cmake --install leaves out. (file(INSTALL) would put cpack's DESTDIR in
# front of the staging folder; COPY_FILE does not.)
foreach(entry IN LISTS CPACK_VESK32_PACKAGES)
    string(REPLACE "=" ";" entry "${entry}")
    list(GET entry 0 component)
    list(GET entry 1 package)
    set(share ${CPACK_TEMPORARY_DIRECTORY}/${component}${CPACK_PACKAGING_INSTALL_PREFIX}/share)
    if(NOT IS_DIRECTORY ${share})
        message(FATAL_ERROR "no staged files of component ${component} in ${share}")
    endif()
    file(MAKE_DIRECTORY ${share}/doc/${package} ${share}/lintian/overrides)
    file(COPY_FILE ${CPACK_VESK32_DEBIAN_CHANGELOG} ${share}/doc/${package}/changelog.Debian.gz)
    file(COPY_FILE ${CPACK_VESK32_LINTIAN_OVERRIDES} ${share}/lintian/overrides/${package})
    file(CHMOD ${share}/doc/${package}/changelog.Debian.gz ${share}/lintian/overrides/${package}
         PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endforeach()
