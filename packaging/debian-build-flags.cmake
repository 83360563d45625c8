# Included by the top folder for the package's build (VESK32_DEBIAN_BUILD_FLAGS,
# the "package" preset), before any target: Debian's own compiler and linker
# flags, hardening included, as dpkg-buildflags gives them to a Debian
# package's build (with every hardening feature, bindnow too).
find_program(VESK32_DPKG_BUILDFLAGS dpkg-buildflags)
if(NOT VESK32_DPKG_BUILDFLAGS)
    message(FATAL_ERROR "the package's build takes its flags from dpkg-buildflags: "
                        "scripts/install-deps.sh --package installs it (dpkg-dev)")
endif()
function(debian_build_flag name result)
    execute_process(
        COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all ${VESK32_DPKG_BUILDFLAGS} --get ${name}
        WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
        OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE
        COMMAND_ERROR_IS_FATAL ANY)
    set(${result} "${flags}" PARENT_SCOPE)
endfunction()
debian_build_flag(CPPFLAGS preprocessor_flags)
debian_build_flag(CFLAGS c_flags)
debian_build_flag(CXXFLAGS cxx_flags)
debian_build_flag(LDFLAGS linker_flags)
string(APPEND CMAKE_C_FLAGS " ${preprocessor_flags} ${c_flags}")
string(APPEND CMAKE_CXX_FLAGS " ${preprocessor_flags} ${cxx_flags}")
foreach(kind EXE SHARED MODULE)
    string(APPEND CMAKE_${kind}_LINKER_FLAGS " ${linker_flags}")
endforeach()
