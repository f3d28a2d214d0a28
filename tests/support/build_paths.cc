#include "tests/support/build_paths.h"

#include <cstdlib>
#include <string>

namespace drav::testing_support {

// A run over a copy of the checkout's test files (scripts/test-unprivileged,
// as a user who cannot reach the checkout) names the copy in
// DRAV_TEST_SOURCE_COPY.
const char* SourceDir() {
  static const std::string dir = [] {
    const char* copy = std::getenv("DRAV_TEST_SOURCE_COPY");
    return std::string(copy != nullptr && *copy != '\0' ? copy : DRAV_SOURCE_ROOT);
  }();
  return dir.c_str();
}

}  // namespace drav::testing_support
