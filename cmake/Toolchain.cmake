# Linker and compiler cache. The compiler itself is chosen by the presets
# (clang 16); mold and ccache are used when they are installed.
find_program(DRAV_MOLD mold)
if(DRAV_MOLD)
  add_link_options(-fuse-ld=mold)
endif()

find_program(DRAV_CCACHE ccache)
if(DRAV_CCACHE)
  set(launcher ${DRAV_CCACHE})
  if(DRAV_PRECOMPILE_HEADERS)
    # ccache caches a unit built on a precompiled header (and the header
    # itself) only when told to overlook the macros the header defines and
    # the time macros it may hold; without these it compiled each such unit
    # afresh every time (41 of drav_core's 42 units). The header records no
    # timestamps and carries the files it was made from (see
    # PrecompiledHeaders.cmake), so one restored from the cache fits a
    # checkout in any folder, and compiler-launcher makes it from a source in
    # the cache's folder, so that ccache can preprocess a unit on it there
    # even once the folder that made it is gone. Its path reaches the
    # compiler through -Xclang, which CCACHE_BASEDIR does not rewrite:
    # compiler-launcher makes it relative to the build folder, where Ninja
    # runs every compile.
    set(launcher ${CMAKE_COMMAND} -E env CCACHE_SLOPPINESS=pch_defines,time_macros
                 ${CMAKE_SOURCE_DIR}/cmake/compiler-launcher ${CMAKE_BINARY_DIR} ${DRAV_CCACHE})
  endif()
  set(CMAKE_C_COMPILER_LAUNCHER ${launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${launcher})
endif()
