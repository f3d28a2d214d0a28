# Unity builds (CMAKE_UNITY_BUILD, set by the presets) compile a few
# neighbouring sources as one translation unit, so the headers they share
# (Asio, Beast, GoogleTest, our own) are parsed once per batch instead of once
# per file, and the inline functions they instantiate are emitted once.
# Eight a batch (CMAKE_UNITY_BUILD_BATCH_SIZE in the presets), measured under
# ASan as user CPU-s: eight tests/daemon/orchestrator tests 49.2 in two
# batches of four, 33.6 in one of eight; sixteen 74.2 in two of eight, 63.0
# in one, which is a single job of 2.1 GB and a minute and more; eight
# daemon/hub sources 14.8 in two batches, 10.5 in one. The same size in every preset,
# so that a name two files of a batch both define fails in the dev build too.
# The daemon and transcripts libraries in batches of sixteen: their sources
# share heavy headers of their own (the orchestrator, hub and host headers;
# the canonical event model over protobuf), which each batch of eight parses
# again. User+sys CPU-s of two batches of eight against one of sixteen: the
# daemon's 10.8 and 9.1, 20.4 and 16.0; the transcripts' 17.3 and 10.3, 5.8
# and 4.4.
#
# Sources that stay on their own. Source properties are per folder, so the
# rule is applied in every folder that defines targets.
set(DRAV_UNITY_SKIP
  # Names in anonymous namespaces that clash with a neighbour's in the batch.
  core/process/process_spawn.cc                              # SystemError
  core/http/retry.cc                                         # WholeSeconds (core/harness/headless_cli_run.h's)
  tests/daemon/vendors/opencode/opencode_model_list_test.cc  # ListWith
  tests/daemon/vendors/codex/codex_item_memories_test.cc     # Json
  daemon/vendors/codex/launch/codex_launcher.cc              # kLogOverlayFailed, IsSet (the Claude launcher's)
  daemon/vendors/codex/launch/codex_reviewer_mcp_isolation.cc  # kLogAllowlistEntry* (the Claude launcher's)
  tests/core/workspace/workspace_spool_test.cc               # Request, kNow
  tests/daemon/host/workspace_spool_daemon_test.cc           # ReadText, kRoute
  tests/daemon/recording/copilot/copilot_pending_end_test.cc # Kind (the ledger sort test's)
  # Includes core headers that name drav::json, which a neighbour's
  # `json` alias of boost::json makes ambiguous.
  tests/claude_job/claude_judge_job_test.cc
  # Opens drav::testing (the HTTP test server), which hides ::testing from
  # the batch's later files.
  tests/daemon/recording/session_end_poster_test.cc
  # Heavy enough alone (Beast WebSocket + TLS) that a batch would only hold
  # its neighbours back.
  core/http/websocket_stream_plain.cc
  core/http/websocket_stream_tls.cc
  core/http/websocket_stream_tls_io.cc
)

if(DRAV_UNITY_SKIP)
  list(TRANSFORM DRAV_UNITY_SKIP PREPEND ${CMAKE_SOURCE_DIR}/)
  set(dirs ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tools)
  if(DRAV_BUILD_TESTS)
    list(APPEND dirs ${CMAKE_SOURCE_DIR}/tests)
  endif()
  set_source_files_properties(${DRAV_UNITY_SKIP} DIRECTORY ${dirs}
    PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endif()

set_target_properties(drav_daemon drav_transcripts PROPERTIES UNITY_BUILD_BATCH_SIZE 32)
# The core and recording libraries in batches of sixteen: measured under ASan
# with the precompiled header on a quiet machine (user+sys CPU-s), two
# core/policy batches of eight took 4.6 and 5.9, the same sixteen files in one
# 8.1; two core/harness batches 3.7 and 6.7, one of sixteen 8.0. The core
# library at thirty-two: its objects 188.3 in 21 units at sixteen, 182.0 in
# 11 at thirty-two, the largest job 1.2 and 1.6 GB.
set_target_properties(drav_core PROPERTIES UNITY_BUILD_BATCH_SIZE 32)
# Session evaluation at thirty-two too, as it was built inside the core library.
set_target_properties(drav_eval PROPERTIES UNITY_BUILD_BATCH_SIZE 32)
set_target_properties(drav_recording PROPERTIES UNITY_BUILD_BATCH_SIZE 16)
# The tests too: their batches share the orchestrator, hub and host
# headers and the Asio and standard templates those instantiate. All their
# objects built at once both ways, under the same load (user+sys CPU-s under
# ASan): 560.9 in 27 units at eight, 494.9 in 15 at sixteen. The other test
# executables likewise: the core, integration, recording and transcripts
# tests' objects 555.6 and 564.0 in 39 units at eight, 509.7 in 21 at sixteen.
# Thirty-two, measured as two whole asan builds side by side (user+sys CPU-s
# of each compile): the daemon tests 503.2 in 16 units at sixteen, 430.1 in
# 10 at thirty-two; the daemon library 436.7 and 376.1; the integration,
# recording and transcripts tests and the transcripts library 171.8 and
# 152.6; drav_core, built at eight in both, 297.1 and 295.9. The largest
# job grew from 2.0 to 2.9 GB. The core tests likewise: 225.3 in 13 units at
# sixteen, 196.1 in 7 at thirty-two, the largest job 1.5 and 2.0 GB.
foreach(target drav_core_tests drav_daemon_tests drav_eval_tests drav_integration_tests drav_recording_tests
               drav_transcripts_tests)
  if(TARGET ${target})
    set_target_properties(${target} PROPERTIES UNITY_BUILD_BATCH_SIZE 32)
  endif()
endforeach()

# The batches are written here rather than by CMake, whose batch files include
# their sources by absolute path: a checkout in another folder (CI clones
# afresh every run) then preprocessed to different text and missed the
# compiler cache on every batch, CCACHE_BASEDIR notwithstanding. Ours include
# them relative to the batch file's folder (inside the build folder, which is
# inside the checkout). The same batches as CMake's: each target's sources in
# their order, C++ sources only, those CMake would leave alone (skipped, or
# carrying flags of their own) compiled on their own, cut every
# UNITY_BUILD_BATCH_SIZE files, under CMake's own names (scripts/build-times
# reads them).
function(drav_write_unity_batches target)
  get_target_property(unity ${target} UNITY_BUILD)
  get_target_property(type ${target} TYPE)
  if(NOT unity OR type STREQUAL "INTERFACE_LIBRARY" OR type STREQUAL "UTILITY")
    return()
  endif()
  get_target_property(imported ${target} IMPORTED)
  if(imported)
    return()
  endif()
  get_target_property(size ${target} UNITY_BUILD_BATCH_SIZE)
  if(NOT size)
    set(size 8)
  endif()
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  get_target_property(binary_dir ${target} BINARY_DIR)
  set(unity_dir ${binary_dir}/CMakeFiles/${target}.dir/Unity)
  set(kept)
  set(batched)
  foreach(source IN LISTS sources)
    if(source MATCHES "\\$<" OR NOT source MATCHES "\\.(cc|cpp|cxx)$")
      list(APPEND kept ${source})
      continue()
    endif()
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${source_dir} NORMALIZE OUTPUT_VARIABLE path)
    set(alone OFF)
    foreach(property SKIP_UNITY_BUILD_INCLUSION HEADER_FILE_ONLY COMPILE_OPTIONS COMPILE_DEFINITIONS COMPILE_FLAGS
                     INCLUDE_DIRECTORIES)
      get_source_file_property(value ${path} TARGET_DIRECTORY ${target} ${property})
      if(value)
        set(alone ON)
      endif()
    endforeach()
    if(alone)
      list(APPEND kept ${source})
    else()
      list(APPEND batched ${path})
    endif()
  endforeach()
  set(batch_files)
  list(LENGTH batched count)
  set(index 0)
  set(start 0)
  while(start LESS count)
    set(content "/* generated by CMake */\n\n")
    math(EXPR end "${start} + ${size}")
    if(end GREATER count)
      set(end ${count})
    endif()
    math(EXPR last "${end} - 1")
    foreach(i RANGE ${start} ${last})
      list(GET batched ${i} path)
      file(RELATIVE_PATH relative ${unity_dir} ${path})
      string(APPEND content "#include \"${relative}\"\n\n")
    endforeach()
    set(batch ${unity_dir}/unity_${index}_cxx.cxx)
    # Written only when it changed, so that a re-run of CMake rebuilds nothing.
    file(CONFIGURE OUTPUT ${batch} CONTENT "${content}")
    list(APPEND batch_files ${batch})
    math(EXPR index "${index} + 1")
    set(start ${end})
  endwhile()
  set_target_properties(${target} PROPERTIES UNITY_BUILD OFF SOURCES "${kept};${batch_files}")
endfunction()

function(drav_write_unity_batches_in dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    drav_write_unity_batches(${target})
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    drav_write_unity_batches_in(${subdir})
  endforeach()
endfunction()

if(CMAKE_UNITY_BUILD)
  drav_write_unity_batches_in(${CMAKE_SOURCE_DIR})
endif()
