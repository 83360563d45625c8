# cmake -D CTEST=ctest -D BUILD=build -P check_test_names.cmake
# Fails on any test name that carries a parameter's bytes or value
# (gtest's "GetParam() = ..." / "TypeParam = ...") or ends in a bare
# parameter index ("Suite/Test/3"), which means no name generator.
execute_process(COMMAND ${CTEST} --test-dir ${BUILD} --show-only
                OUTPUT_VARIABLE listing RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "ctest --show-only failed:\n${listing}")
endif()
string(REGEX MATCHALL "Test +#[0-9]+: [^\n]*" tests "${listing}")
set(bad "")
foreach(test IN LISTS tests)
    string(REGEX REPLACE "^Test +#[0-9]+: " "" name "${test}")
    if(name MATCHES "GetParam\\(\\)|TypeParam|byte object|/[0-9]+$")
        string(APPEND bad "\n  ${name}")
    endif()
endforeach()
if(bad)
    message(FATAL_ERROR "test names that do not say their case in words (give the suite a name generator):${bad}")
endif()
list(LENGTH tests count)
message(STATUS "all ${count} test names are words")
