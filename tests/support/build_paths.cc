#include "tests/support/build_paths.h"

namespace drav::testing_support {

const char* SourceDir() { return DRAV_SOURCE_ROOT; }

}  // namespace drav::testing_support
