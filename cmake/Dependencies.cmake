find_package(Threads REQUIRED)
find_package(Boost 1.81 REQUIRED COMPONENTS json)
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(Protobuf REQUIRED)
# Release builds link protobuf's static library: the daemon is its only user
# on a machine, and from the archive the link keeps only the objects the
# daemon uses, with none of the loader's work on a library of its own.
# Measured idle: the shared library was 1.7 MB of the daemon's resident
# memory, the objects linked in 1.2 MB; PSS 1.5 MB less.
if(CMAKE_BUILD_TYPE STREQUAL "Release")
  find_library(DRAV_PROTOBUF_STATIC NAMES libprotobuf.a)
  if(DRAV_PROTOBUF_STATIC)
    set_target_properties(protobuf::libprotobuf PROPERTIES IMPORTED_LOCATION ${DRAV_PROTOBUF_STATIC}
                                                           IMPORTED_LOCATION_RELEASE ${DRAV_PROTOBUF_STATIC})
    set_property(TARGET protobuf::libprotobuf APPEND PROPERTY INTERFACE_LINK_LIBRARIES ZLIB::ZLIB Threads::Threads)
  endif()
endif()
find_package(fmt REQUIRED)
find_package(yaml-cpp REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
pkg_check_modules(XXHASH REQUIRED IMPORTED_TARGET libxxhash)
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
# The ASCII (IDNA) form of international host names.
pkg_check_modules(IDN2 REQUIRED IMPORTED_TARGET libidn2)
# toml11 is header-only; Debian ships its CMake config.
find_package(toml11 QUIET)
if(NOT toml11_FOUND)
  add_library(toml11::toml11 INTERFACE IMPORTED)
endif()

if(DRAV_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(DRAV_BUILD_BENCHMARKS)
  find_package(benchmark REQUIRED)
endif()

# Asio and Beast are compiled once, in drav_asio, instead of in every
# translation unit that includes them.
add_library(drav_asio_defs INTERFACE)
target_compile_definitions(drav_asio_defs INTERFACE
  BOOST_ASIO_SEPARATE_COMPILATION
  BOOST_BEAST_SEPARATE_COMPILATION
  BOOST_ASIO_NO_DEPRECATED
  BOOST_BEAST_USE_STD_STRING_VIEW)
target_link_libraries(drav_asio_defs INTERFACE Boost::boost Threads::Threads)
