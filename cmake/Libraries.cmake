# One static library per top-level folder. Sources are found by glob so that
# adding a file needs no edit here; re-run CMake (CONFIGURE_DEPENDS does it on
# the next build) after adding one.
function(drav_glob_sources out dir)
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS
    ${CMAKE_SOURCE_DIR}/${dir}/*.cc ${CMAKE_SOURCE_DIR}/${dir}/*.h)
  list(FILTER srcs EXCLUDE REGEX "/daemon/main\\.cc$")
  set(${out} ${srcs} PARENT_SCOPE)
endfunction()

add_library(drav_asio STATIC core/asio/asio_impl.cc)
target_link_libraries(drav_asio PUBLIC drav_asio_defs OpenSSL::SSL OpenSSL::Crypto)

drav_glob_sources(DRAV_CORE_SOURCES core)
list(REMOVE_ITEM DRAV_CORE_SOURCES ${CMAKE_SOURCE_DIR}/core/asio/asio_impl.cc)
add_library(drav_core STATIC ${DRAV_CORE_SOURCES} ${CMAKE_SOURCE_DIR}/cmake/empty.cc)
target_include_directories(drav_core PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
target_link_libraries(drav_core PUBLIC
  drav_asio fmt::fmt Boost::json CURL::libcurl OpenSSL::Crypto ZLIB::ZLIB
  PkgConfig::PCRE2 PkgConfig::XXHASH PkgConfig::UTF8PROC PkgConfig::IDN2 toml11::toml11 Threads::Threads)

add_subdirectory(schema)

drav_glob_sources(DRAV_TRANSCRIPTS_SOURCES transcripts)
add_library(drav_transcripts STATIC ${DRAV_TRANSCRIPTS_SOURCES} ${CMAKE_SOURCE_DIR}/cmake/empty.cc)
target_link_libraries(drav_transcripts PUBLIC drav_core drav_schema protobuf::libprotobuf)

drav_glob_sources(DRAV_RECORDING_SOURCES recording)
add_library(drav_recording STATIC ${DRAV_RECORDING_SOURCES} ${CMAKE_SOURCE_DIR}/cmake/empty.cc)
target_link_libraries(drav_recording PUBLIC drav_transcripts)

# Session evaluation: above recording in the include order, but it reads no
# transcripts, so it needs the core library alone.
drav_glob_sources(DRAV_EVAL_SOURCES eval)
add_library(drav_eval STATIC ${DRAV_EVAL_SOURCES} ${CMAKE_SOURCE_DIR}/cmake/empty.cc)
target_link_libraries(drav_eval PUBLIC drav_core)

drav_glob_sources(DRAV_DAEMON_SOURCES daemon)
add_library(drav_daemon STATIC ${DRAV_DAEMON_SOURCES})
target_link_libraries(drav_daemon PUBLIC drav_recording drav_eval)
