# One ctest entry per GoogleTest suite, found when ctest starts (as
# gtest_discover_tests' PRE_TEST mode does), instead of one per test.
#
# Every ctest entry is a process start, and a sanitizer-instrumented test
# executable takes about half a second to load and relocate before its first
# test runs: with one entry per test that start-up was most of the test phase.
# A suite's tests run in one process, in the order they are declared, as
# `<exe> --gtest_filter=Suite.*` would run them by hand; a failure names the
# suite and its output names the test.
#
# drav_add_test_suites(<target> [TIMEOUT seconds])
function(drav_add_test_suites target)
  cmake_parse_arguments(arg "" "TIMEOUT" "" ${ARGN})
  if(NOT arg_TIMEOUT)
    set(arg_TIMEOUT 600)
  endif()
  set(dir "${CMAKE_CURRENT_BINARY_DIR}")
  set(timeout "${arg_TIMEOUT}")
  set(template [=[
set(exe "$<TARGET_FILE:@target@>")
if(NOT EXISTS "${exe}")
  add_test(@target@_NOT_BUILT "${exe}")
  return()
endif()
execute_process(COMMAND "${exe}" --gtest_list_tests
  WORKING_DIRECTORY "@dir@" OUTPUT_VARIABLE listing RESULT_VARIABLE status TIMEOUT 120)
if(NOT status EQUAL 0)
  message(WARNING "@target@ --gtest_list_tests failed (${status}); its suites are not listed")
  # One entry that fails the same way, so a broken executable cannot pass unnoticed.
  add_test(@target@_LIST_FAILED "${exe}" --gtest_list_tests)
  return()
endif()
string(REPLACE "\n" ";" lines "${listing}")
foreach(line IN LISTS lines)
  # A suite line is "Suite." or "Prefix/Suite/0.  # TypeParam = …"; test lines are indented.
  if(line MATCHES "^([A-Za-z_][A-Za-z0-9_/]*)\\.( .*)?$")
    set(suite "${CMAKE_MATCH_1}")
    add_test("${suite}" "${exe}" "--gtest_filter=${suite}.*")
    set_tests_properties("${suite}" PROPERTIES WORKING_DIRECTORY "@dir@" TIMEOUT @timeout@)
  endif()
endforeach()
]=])
  # @…@ are this target's values; the generator expression is its executable's path.
  string(CONFIGURE "${template}" content @ONLY)
  set(script "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake")
  file(GENERATE OUTPUT "${script}" CONTENT "${content}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${script}")
endfunction()
