#pragma once

#include <ostream>
#include <span>
#include <string>
#include <string_view>

namespace drav {

// The daemon's entry routine. Later stages of start-up (lock, boot checks,
// service host) hang off RunAsync; this header grows with them.
class DaemonRunner {
 public:
  // True when `args` is exactly {"--version"}; then writes
  // "drav-daemon <version>\n" to `out`. Anything else writes nothing.
  static bool TryHandleVersionFlag(std::span<const std::string_view> args, std::ostream& out);

  // The version stamped into the executable by the build, computed once.
  static const std::string& ResolveDaemonVersion();

  // Runs the daemon and returns the process exit code.
  static int Run(std::span<const std::string_view> args);
};

}  // namespace drav
