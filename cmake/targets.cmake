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
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name}_tests ${ARG_SOURCES})
  target_link_libraries(${name}_tests PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  target_compile_definitions(${name}_tests PRIVATE QB_TESTDATA="${CMAKE_CURRENT_SOURCE_DIR}/testdata")
  gtest_discover_tests(${name}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES LABELS unit)
endfunction()

# Targets that include Asio or Beast compile them once, precompiled.
function(qb_boost_pch target)
  target_precompile_headers(${target} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/boost_pch.hpp)
endfunction()
