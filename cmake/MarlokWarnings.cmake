# Warnings are errors for the project's own code; third-party code (GoogleTest) is left alone.
function(marlok_warnings target)
    target_compile_options(${target} PRIVATE
        -Wall -Wextra -Werror
        $<$<CXX_COMPILER_ID:GNU>:-Wshadow=local>
        -Wno-missing-field-initializers
        -Wno-unused-parameter
        -Wno-multichar)
endfunction()

# A library or program of the project: C++20, warnings on.
function(marlok_target target)
    target_compile_features(${target} PUBLIC cxx_std_20)
    marlok_warnings(${target})
endfunction()

# A GoogleTest program registered with CTest, one CTest test per test case.
function(marlok_test target)
    add_executable(${target} ${ARGN})
    marlok_target(${target})
    target_link_libraries(${target} PRIVATE GTest::gtest GTest::gtest_main GTest::gmock)
    # g++ 12 at -O2 reports standard containers built in test fixtures as maybe uninitialised (a known false
    # positive); product code keeps the warning.
    target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-maybe-uninitialized>)
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
        PROPERTIES TIMEOUT 120)
endfunction()
