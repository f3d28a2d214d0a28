#include "tests/support/binary_paths.h"

#include <cstdlib>
#include <string>
#include <string_view>

namespace drav::testing_support {

namespace {

// A run over a copy of the build (scripts/test-unprivileged, as a user who
// cannot reach the build tree) names the copy in DRAV_TEST_BUILD_COPY; each
// binary is at its own place in it.
std::string InBuild(std::string_view built) {
  const char* copy = std::getenv("DRAV_TEST_BUILD_COPY");
  const std::string_view root = DRAV_BUILD_ROOT;
  if (copy == nullptr || *copy == '\0' || !built.starts_with(root)) return std::string(built);
  return std::string(copy) + std::string(built.substr(root.size()));
}

}  // namespace

const char* DaemonBinary() {
  static const std::string path = InBuild(DRAV_DAEMON_PATH);
  return path.c_str();
}
const char* TestServerBinary() {
  static const std::string path = InBuild(DRAV_TEST_SERVER_PATH);
  return path.c_str();
}
const char* CtlBinary() {
  static const std::string path = InBuild(DRAV_CTL_PATH);
  return path.c_str();
}
const char* PoolStartStopPreload() {
  static const std::string path = InBuild(DRAV_POOL_START_STOP_PATH);
  return path.c_str();
}
const char* ListenHoldPreload() {
  static const std::string path = InBuild(DRAV_LISTEN_HOLD_PATH);
  return path.c_str();
}

}  // namespace drav::testing_support
