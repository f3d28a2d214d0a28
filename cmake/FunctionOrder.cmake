# The order of the release daemon's functions in its text.
#
# An idle daemon touches a few thousand of its functions, spread across the
# whole text; every page it touches is read in with its neighbours (the
# kernel maps up to 64 KiB of cached file pages around each fault), so most
# of the text ends up resident. cmake/daemon.order lists the functions that
# start-up and the idle loops run, in the order of their first call
# (scripts/function-order writes it), and the release daemon is linked with
# lld, which lays those functions out first and together. A name the list
# holds that the code no longer has is passed over.
#
# DRAV_RECORD_FUNCTION_ORDER=ON configures the build that records the list:
# every function gets an entry hook and every executable the recorder of
# cmake/function_order_recorder.cc.
option(DRAV_RECORD_FUNCTION_ORDER "Instrument every function to record the order of first calls" OFF)

if(DRAV_RECORD_FUNCTION_ORDER)
  add_compile_options(-fsanitize-coverage=func,trace-pc-guard)
  add_library(drav_function_order_recorder STATIC ${CMAKE_SOURCE_DIR}/cmake/function_order_recorder.cc)
  target_compile_options(drav_function_order_recorder PRIVATE -fno-sanitize-coverage=func,trace-pc-guard)
  set_target_properties(drav_function_order_recorder PROPERTIES UNITY_BUILD OFF)
  link_libraries(drav_function_order_recorder)
elseif(CMAKE_BUILD_TYPE STREQUAL "Release")
  find_program(DRAV_LLD NAMES ld.lld-16)
  if(NOT DRAV_LLD)
    message(STATUS "ld.lld-16 not found: the daemon's functions keep the compiler's order (scripts/install-deps installs it)")
  endif()
endif()

# Links `target` with the recorded order, in release builds where lld is at
# hand; elsewhere it leaves the target as it is.
function(drav_order_functions target)
  if(DRAV_RECORD_FUNCTION_ORDER OR NOT CMAKE_BUILD_TYPE STREQUAL "Release" OR NOT DRAV_LLD)
    return()
  endif()
  set(order ${CMAKE_SOURCE_DIR}/cmake/daemon.order)
  # The same link as mold's otherwise (see the top-level CMakeLists.txt):
  # unused sections dropped, identical functions kept once, unused
  # libraries not loaded. Relative relocations are packed (DT_RELR, read by
  # glibc 2.36 and later): the loader reads all of them at start, and
  # packed they take 73 KB of the file instead of 526 KB.
  target_link_options(${target} PRIVATE --ld-path=${DRAV_LLD} -Wl,--gc-sections -Wl,--icf=safe -Wl,--as-needed
                      -Wl,-z,pack-relative-relocs -Wl,--symbol-ordering-file=${order} -Wl,--no-warn-symbol-ordering)
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${order})
endfunction()
