#pragma once

// The built daemon, test server and control tool, for the integration tests.
// Their paths are fixed when the build was configured and live in one small
// file (tests/support/binary_paths.cc), for the reason build_paths.h gives.

namespace drav::testing_support {

const char* DaemonBinary();
const char* TestServerBinary();
const char* CtlBinary();
// A library to preload (LD_PRELOAD) into the daemon that stops it while its
// worker pool starts (tests/support/pool_start_stop.cc).
const char* PoolStartStopPreload();
// A library to preload into the daemon that holds it between binding a
// Unix socket and listening on it (tests/support/listen_hold.cc).
const char* ListenHoldPreload();

}  // namespace drav::testing_support

#define DRAV_DAEMON_BINARY (::drav::testing_support::DaemonBinary())
#define DRAV_TEST_SERVER_BINARY (::drav::testing_support::TestServerBinary())
#define DRAV_CTL_BINARY (::drav::testing_support::CtlBinary())
