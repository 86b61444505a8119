# One static library per component (qb_<name>, alias qb::<name>), its headers included from src/
# ("json/value.hpp"), and one GoogleTest program per component for the tests that sit beside the code.

function(qb_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(qb_${name} STATIC ${ARG_SOURCES})
  add_library(qb::${name} ALIAS qb_${name})
  target_include_directories(qb_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(qb_${name} PUBLIC ${ARG_DEPS})
endfunction()

# qb_test(json SOURCES value_test.cpp ... DEPS qb::json): the program json_tests, each TEST a ctest case.
# Test data files are found through QB_TESTDATA, the source folder of the component.
function(qb_test name)
  if(NOT QB_BUILD_TESTS)
    return()
  endif()
  # A ThreadSanitizer build registers only the programs it runs (QB_TSAN_TESTS).
  if(QB_SANITIZE_THREAD AND NOT ${name}_tests IN_LIST QB_TSAN_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name}_tests ${ARG_SOURCES})
  target_link_libraries(${name}_tests PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  target_compile_definitions(${name}_tests PRIVATE QB_TESTDATA="${CMAKE_CURRENT_SOURCE_DIR}/testdata")
  gtest_discover_tests(${name}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES LABELS unit)
endfunction()

# Targets that include Asio or Beast use one precompiled header, compiled once per build folder:
# on a two-core machine each target's own copy of it cost more than a minute. Every user shares
# the compile options that matter to it (the global flags and qb::boost's definitions).
if(NOT TARGET qb_boost_pch)
  set(pch_source ${PROJECT_BINARY_DIR}/boost_pch.cpp)
  file(CONFIGURE OUTPUT ${pch_source} CONTENT "// The precompiled header's own target compiles nothing else.\n")
  add_library(qb_boost_pch OBJECT EXCLUDE_FROM_ALL ${pch_source})
  target_link_libraries(qb_boost_pch PRIVATE qb::boost)
  target_precompile_headers(qb_boost_pch PRIVATE ${PROJECT_SOURCE_DIR}/cmake/boost_pch.hpp)
endif()
function(qb_boost_pch target)
  target_precompile_headers(${target} REUSE_FROM qb_boost_pch)
endfunction()
