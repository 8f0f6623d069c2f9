# One static library per source folder; every .cpp in the folder (and in the
# SUBDIRS named) belongs to it, so adding a file never means editing a CMakeLists.
#
# A library's files are compiled together, LRPM_LIBRARY_UNITY_BATCH at a time,
# as the test folders are: each file otherwise built the same JSON, fmt and
# standard templates again, which the sanitizer tree pays most for. Files whose
# file-local helpers would meet another file's (two `namespace {` holding the
# same name) are named in ALONE, as paths relative to DIR (globs allowed), and
# compiled on their own; NO_UNITY keeps the whole library one unit per file.
set(LRPM_LIBRARY_UNITY_BATCH 8 CACHE STRING "Library files compiled as one unit (0: one unit per library, -1: no unity build)")
function(lrpm_module name)
  cmake_parse_arguments(M "NO_UNITY" "DIR" "DEPS;PRIVATE_DEPS;SUBDIRS;ALONE" ${ARGN})
  if(NOT M_DIR)
    set(M_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  file(GLOB sources CONFIGURE_DEPENDS ${M_DIR}/*.cpp)
  foreach(sub ${M_SUBDIRS})
    file(GLOB sub_sources CONFIGURE_DEPENDS ${M_DIR}/${sub}/*.cpp)
    list(APPEND sources ${sub_sources})
  endforeach()
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${M_DEPS} PRIVATE ${M_PRIVATE_DEPS})
    list(LENGTH sources source_count)
    if(source_count GREATER_EQUAL 4)
      target_precompile_headers(${name} PRIVATE ${LRPM_LIBRARY_PCH})
    endif()
    if(NOT M_NO_UNITY AND LRPM_LIBRARY_UNITY_BATCH GREATER_EQUAL 0)
      set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${LRPM_LIBRARY_UNITY_BATCH})
      foreach(pattern ${M_ALONE})
        file(GLOB alone CONFIGURE_DEPENDS ${M_DIR}/${pattern})
        if(NOT alone)
          message(FATAL_ERROR "${name}: ALONE names ${pattern}, which matches no file")
        endif()
        set_source_files_properties(${alone} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      endforeach()
    endif()
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${M_DEPS} ${M_PRIVATE_DEPS})
  endif()
endfunction()

# One GoogleTest executable per tests/ folder. Its files are compiled together,
# LRPM_TEST_UNITY_BATCH at a time: each file parsed the same headers and built
# the same GoogleTest and JSON templates again. Where files' helpers would meet,
# a test file keeps them in a namespace named after the file
# (`namespace test_world {` in place of `namespace {`).
set(LRPM_TEST_UNITY_BATCH 8 CACHE STRING "Test files compiled as one unit (0: one unit per folder, -1: no unity build)")
#
# LOOPBACK names (a GoogleTest filter) the folder's tests that capture on the
# loopback device or send UDP there: ctest runs them one at a time (one
# test's datagrams would reach another's capture) and other tests meanwhile.
# Each takes a turn of its own on lo as well (tests/capture/live_loopback.hpp),
# which keeps them apart where ctest does not schedule them.
function(lrpm_test_folder name)
  cmake_parse_arguments(T "" "LOOPBACK" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${name}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(tests_${name} ${sources})
  if(LRPM_TEST_UNITY_BATCH GREATER_EQUAL 0)
    set_target_properties(tests_${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${LRPM_TEST_UNITY_BATCH})
  endif()
  target_link_libraries(tests_${name} PRIVATE ${T_DEPS} lrpm_test_support GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  lrpm_test_code(tests_${name})
  target_precompile_headers(tests_${name} REUSE_FROM lrpm_test_pch)
  set(environment ENVIRONMENT "LRPM_BINARY_DIR=${PROJECT_BINARY_DIR}")
  if(T_LOOPBACK)
    gtest_discover_tests(tests_${name} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES TEST_FILTER "${T_LOOPBACK}"
      PROPERTIES ${environment} RESOURCE_LOCK loopback)
    gtest_discover_tests(tests_${name} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES TEST_FILTER "-${T_LOOPBACK}"
      PROPERTIES ${environment})
  else()
    gtest_discover_tests(tests_${name} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES PROPERTIES ${environment})
  endif()
endfunction()

# Headers nearly every file of the tree parses: precompiled once per library,
# and once for all test executables (lrpm_test_pch in tests/).
set(LRPM_LIBRARY_PCH <nlohmann/json.hpp> <fmt/format.h> <map> <optional> <string> <string_view> <vector>)
set(LRPM_TEST_PCH ${LRPM_LIBRARY_PCH} <gtest/gtest.h> <gmock/gmock.h>)

# Code that only tests the libraries (tests, corpus replays, test tools): in the
# plain tree it is built at -O1, which compiles about a quarter faster than -O2;
# the libraries, and so the program, keep the build type's level.
function(lrpm_test_code target)
  target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo>:-O1>)
endfunction()
