# Precompiled headers (DRAV_PRECOMPILE_HEADERS, on in the asan preset that CI
# builds): the standard library, Asio's coroutine core, Boost.JSON and fmt,
# plus GoogleTest in the test executables, parsed once for the libraries and
# once for the tests instead of once per translation unit. Measured under ASan (user CPU-s of one unit):
# a hub test batch 30.1 without, 26.6 with; core/async + core/auth 13.2 and
# 9.0; a core/contracts batch 27.7 and 26.2 (its cost is the record codecs'
# own templates). The header itself costs about 6.5 s.
# Off in the other presets, so that a source missing an include of its own
# still fails to compile there.
option(DRAV_PRECOMPILE_HEADERS "Precompile the heavy, stable third-party headers" OFF)
if(NOT DRAV_PRECOMPILE_HEADERS)
  return()
endif()

set(DRAV_PCH_LIBRARY_HEADERS
  <algorithm> <array> <atomic> <chrono> <cstdint> <deque> <filesystem> <fstream>
  <functional> <map> <memory> <mutex> <optional> <set> <sstream> <string>
  <string_view> <thread> <utility> <variant> <vector>
  <boost/asio/any_io_executor.hpp> <boost/asio/awaitable.hpp>
  <boost/asio/co_spawn.hpp> <boost/asio/io_context.hpp> <boost/asio/post.hpp>
  <boost/asio/redirect_error.hpp> <boost/asio/steady_timer.hpp>
  <boost/asio/this_coro.hpp> <boost/asio/use_awaitable.hpp>
  <boost/assert/source_location.hpp> <boost/system/result.hpp> <system_error>
  <boost/json.hpp> <fmt/format.h>)

# One header for all the libraries, built once (for drav_core) and reused by
# the others, which compile with the same flags and definitions: each header
# of its own cost a job of about 12 s on a busy 2-core run, 13 of them in all.
# A target that reuses it must keep the donor's definitions (clang refuses a
# header whose macros differ from the command line's, -Winvalid-pch); one may
# add definitions of its own, as the integration tests do.
# Headers without the timestamps of the files they were made from: clang
# otherwise refuses a header that ccache restores into a fresh checkout,
# whose files are all newer (Toolchain.cmake sets the cache's side). And
# carrying those files' text: a header restored from the cache names the
# files of the checkout that made it, by absolute path, and clang refuses it
# when that folder is gone or its files have changed since ("could not find
# file ... referenced by AST file"), which a clone in another folder meets
# at its first unit that misses the cache. (The empty source CMake makes
# the header from is named the same way; compiler-launcher gives clang an
# empty file in the cache's folder in its place.)
set(DRAV_PCH_OPTIONS "SHELL:-Xclang -fno-pch-timestamp" "SHELL:-Xclang -fmodules-embed-all-files")
target_precompile_headers(drav_core PRIVATE ${DRAV_PCH_LIBRARY_HEADERS})
target_compile_options(drav_core PRIVATE ${DRAV_PCH_OPTIONS})
foreach(target drav_transcripts drav_recording drav_eval drav_daemon drav_test_server_lib)
  target_precompile_headers(${target} REUSE_FROM drav_core)
  target_compile_options(${target} PRIVATE ${DRAV_PCH_OPTIONS})
endforeach()
# The fuzz targets compile one by one (each keeps names of its own), so the
# header pays once for all of them: their 22 sources, the dispatcher and the
# link took 87 CPU-s without it, 55 with.
if(TARGET drav-fuzz)
  target_precompile_headers(drav-fuzz PRIVATE ${DRAV_PCH_LIBRARY_HEADERS})
  target_compile_options(drav-fuzz PRIVATE ${DRAV_PCH_OPTIONS})
endif()

if(DRAV_BUILD_TESTS)
  # Likewise one header (with GoogleTest) for the support library and every
  # test executable.
  # Two ways to share more were measured under ASan (user+sys CPU-s, each
  # unit compiled alone, the two trees side by side) and left out:
  # - the test headers carrying their own code (-Xclang -fmodules-codegen,
  #   the header then compiled into an object the executables link): the
  #   daemon and integration test batches 442.8 without, 444.8 with, the
  #   other test batches within a second or two; the two objects cost 14.4.
  #   A batch's code is its own instances of Asio's coroutine machinery,
  #   the standard containers and its test bodies, which no header holds:
  #   only 1,400 of a runtimes batch's 21,700 inline functions moved out;
  # - fourteen more of our headers in the daemon tests' header (those that
  #   seven to nine of their ten batches include): 442.8 against 434.8.
  target_precompile_headers(drav_test_support PRIVATE ${DRAV_PCH_LIBRARY_HEADERS} <gtest/gtest.h>)
  target_compile_options(drav_test_support PRIVATE ${DRAV_PCH_OPTIONS})
  # The vendor jobs' test executables too, which CI builds beside the tests
  # (scripts/test): the Codex, Pi, Copilot and OpenCode ones parsed the
  # standard library, Asio and GoogleTest again in each of their units.
  foreach(target drav_test_binaries_support drav_core_tests drav_transcripts_tests
                 drav_recording_tests drav_eval_tests drav_tools_tests drav_gemini_job_tests drav_claude_job_tests
                 drav_codex_job_tests drav_pi_job_tests drav_copilot_job_tests drav_opencode_job_tests)
    if(TARGET ${target})
      target_precompile_headers(${target} REUSE_FROM drav_test_support)
      target_compile_options(${target} PRIVATE ${DRAV_PCH_OPTIONS})
    endif()
  endforeach()
  # The daemon and integration tests add the Asio headers most of their
  # batches include. One header for both, made by a library of its own that
  # compiles with their flags: reused from the daemon tests' executable, it
  # would hold the integration tests' compiles back until that links.
  # Only headers from outside the checkout: a header restored from the cache
  # into a checkout in another folder names the files it was made from by
  # the first checkout's paths, so a file of this checkout that it held
  # (the daemon's configuration, runtimes, the test server and the support
  # fixtures were, measured at 432.3 user+sys CPU-s under ASan for their
  # nine batches against 413.0 on the support header) would be included a
  # second time, under this checkout's path, by the first unit that misses
  # the cache ("redefinition of ...").
  if(TARGET drav_daemon_tests)
    add_library(drav_daemon_tests_pch STATIC ${CMAKE_SOURCE_DIR}/cmake/empty.cc)
    target_link_libraries(drav_daemon_tests_pch PRIVATE drav_daemon drav_test_server_lib drav_test_support GTest::gtest)
    # Compiled as the tests that load its header are (tests/CMakeLists.txt).
    target_compile_options(drav_daemon_tests_pch PRIVATE ${DRAV_TEST_COMPILE_OPTIONS})
    target_precompile_headers(drav_daemon_tests_pch PRIVATE ${DRAV_PCH_LIBRARY_HEADERS} <gtest/gtest.h>
      <boost/asio/bind_cancellation_slot.hpp> <boost/asio/read.hpp> <boost/asio/write.hpp>)
    foreach(target drav_daemon_tests_pch drav_daemon_tests drav_integration_tests)
      if(TARGET ${target})
        if(NOT target STREQUAL drav_daemon_tests_pch)
          target_precompile_headers(${target} REUSE_FROM drav_daemon_tests_pch)
        endif()
        target_compile_options(${target} PRIVATE ${DRAV_PCH_OPTIONS})
      endif()
    endforeach()
  endif()
endif()
