#include "tests/support/binary_paths.h"

namespace drav::testing_support {

const char* DaemonBinary() { return DRAV_DAEMON_PATH; }
const char* TestServerBinary() { return DRAV_TEST_SERVER_PATH; }
const char* CtlBinary() { return DRAV_CTL_PATH; }

}  // namespace drav::testing_support
