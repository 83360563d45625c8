# What linux.uml needs preloaded to boot on a host whose XSAVE area outgrows
# its own (xstate_shim.c): built wherever something runs the user-mode
# kernel (the tests, the benchmarks), into bin/ as libuml_xstate_shim.so;
# uml_run.sh preloads it wherever VESK32_UML_SHIM gives it. Not in the
# sanitizer builds, whose runtime it would drag into the kernel.
if(NOT TARGET uml_xstate_shim AND CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64"
   AND NOT (VESK32_SANITIZE OR VESK32_TSAN))
    add_library(uml_xstate_shim MODULE ${CMAKE_CURRENT_LIST_DIR}/xstate_shim.c)
    target_link_libraries(uml_xstate_shim PRIVATE ${CMAKE_DL_LIBS})
endif()
