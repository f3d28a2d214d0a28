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
# GROUP n puts n neighbouring suites in one entry (named "First+k", k the
# number of suites after the first), for executables of many short suites:
# the start-up of 470 unit-test processes cost two cores about two minutes.
# COST orders the entries: ctest starts the costliest first when it has no
# timings of its own yet (a cold run), so long waits do not trail at the end.
# An entry whose suites are listed in tests/test-costs.txt (each suite's
# seconds in the last cold two-core CI run, from scripts/build-times
# --test-costs) costs the sum of theirs instead: the long unit-test entries
# then start with the long integration suites rather than after every
# integration suite, where the longest ended last but a few. Costs are kept
# per suite because a suite added to an executable shifts the groups after
# it (and their names): costs kept per entry were lost for those, whose
# longest then started last. An entry none of whose suites is listed (new)
# keeps COST.
#
# The sanitizers' reports name their functions only when the process that
# reports finds llvm-symbolizer: named to every test by its path, which the
# test support hands on to the daemons and programs the tests start
# (tests/support/daemon_process.cc), whatever PATH those are given. Clang
# 16's own first; a run as another user (scripts/test-unprivileged) gets a
# PATH of the system's folders only.
find_program(DRAV_LLVM_SYMBOLIZER NAMES llvm-symbolizer llvm-symbolizer-16 HINTS /usr/lib/llvm-16/bin)
if(NOT DRAV_LLVM_SYMBOLIZER)
  set(DRAV_LLVM_SYMBOLIZER "")
  if(DRAV_SANITIZE)
    message(WARNING "No llvm-symbolizer (Debian's llvm-16): the sanitizers' reports will name no functions")
  endif()
endif()

# drav_add_test_suites(<target> [TIMEOUT seconds] [GROUP n] [COST c])
function(drav_add_test_suites target)
  cmake_parse_arguments(arg "" "TIMEOUT;GROUP;COST" "" ${ARGN})
  if(NOT arg_TIMEOUT)
    set(arg_TIMEOUT 600)
  endif()
  if(NOT arg_GROUP)
    set(arg_GROUP 1)
  endif()
  if(NOT arg_COST)
    set(arg_COST 0)
  endif()
  set(dir "${CMAKE_CURRENT_BINARY_DIR}")
  set(timeout "${arg_TIMEOUT}")
  set(group "${arg_GROUP}")
  set(cost "${arg_COST}")
  set(DRAV_TEST_COSTS "${CMAKE_SOURCE_DIR}/tests/test-costs.txt")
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
# Each suite's measured seconds, in tenths (CMake's arithmetic is whole numbers).
if(EXISTS "@DRAV_TEST_COSTS@")
  file(STRINGS "@DRAV_TEST_COSTS@" cost_lines REGEX "^[0-9]+\\.[0-9] ")
  foreach(cost_line IN LISTS cost_lines)
    if(cost_line MATCHES "^([0-9]+)\\.([0-9]) (.+)$")
      math(EXPR "measured_${CMAKE_MATCH_3}" "${CMAKE_MATCH_1} * 10 + ${CMAKE_MATCH_2}")
    endif()
  endforeach()
endif()
set(suites)
foreach(line IN LISTS lines)
  # A suite line is "Suite." or "Prefix/Suite/0.  # TypeParam = …"; test lines are indented.
  if(line MATCHES "^([A-Za-z_][A-Za-z0-9_/]*)\\.( .*)?$")
    list(APPEND suites "${CMAKE_MATCH_1}")
  endif()
endforeach()
list(LENGTH suites count)
set(first 0)
while(first LESS count)
  set(filter "")
  set(name "")
  set(taken 0)
  set(tenths 0)
  set(measured OFF)
  while(taken LESS @group@ AND first LESS count)
    list(GET suites ${first} suite)
    if(DEFINED "measured_${suite}")
      math(EXPR tenths "${tenths} + ${measured_${suite}}")
      set(measured ON)
    endif()
    if(taken EQUAL 0)
      set(name "${suite}")
      set(filter "${suite}.*")
    else()
      string(APPEND filter ":${suite}.*")
    endif()
    math(EXPR taken "${taken} + 1")
    math(EXPR first "${first} + 1")
  endwhile()
  if(taken GREATER 1)
    math(EXPR more "${taken} - 1")
    string(APPEND name "+${more}")
  endif()
  add_test("${name}" "${exe}" "--gtest_filter=${filter}")
  set(cost @cost@)
  if(measured)
    math(EXPR whole "${tenths} / 10")
    math(EXPR tenth "${tenths} % 10")
    set(cost "${whole}.${tenth}")
  endif()
  set_tests_properties("${name}" PROPERTIES WORKING_DIRECTORY "@dir@" TIMEOUT @timeout@ COST ${cost})
  if(NOT "@DRAV_LLVM_SYMBOLIZER@" STREQUAL "")
    set_tests_properties("${name}" PROPERTIES ENVIRONMENT "ASAN_SYMBOLIZER_PATH=@DRAV_LLVM_SYMBOLIZER@")
  endif()
endwhile()
]=])
  # @…@ are this target's values; the generator expression is its executable's path.
  string(CONFIGURE "${template}" content @ONLY)
  set(script "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake")
  file(GENERATE OUTPUT "${script}" CONTENT "${content}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${script}")
endfunction()
