# Linker and compiler cache. The compiler itself is chosen by the presets
# (clang 16); mold and ccache are used when they are installed.
find_program(DRAV_MOLD mold)
if(DRAV_MOLD)
  add_link_options(-fuse-ld=mold)
endif()

find_program(DRAV_CCACHE ccache)
if(DRAV_CCACHE)
  set(CMAKE_C_COMPILER_LAUNCHER ${DRAV_CCACHE})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${DRAV_CCACHE})
endif()
