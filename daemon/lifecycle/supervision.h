#pragma once

// Whether the daemon runs under a supervisor that restarts it (a systemd user
// service), was detached by the command-line tool, or runs in the foreground.

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace drav {

enum class SupervisionKind { kSupervised = 0, kDetached = 1, kForeground = 2 };

struct SupervisionDetector {
  using Environment = std::function<std::optional<std::string>(std::string_view)>;

  // Supervised when DRAV_DAEMON_SUPERVISED equals `sanitized_name`, or when
  // the control-group text names "drav-daemon-<name>.service" and
  // SYSTEMD_EXEC_PID equals `pid`; else detached when `has_log_file`; else
  // foreground.
  static SupervisionKind Detect(const Environment& environment, std::string_view sanitized_name, bool has_log_file,
                                const std::optional<std::string>& cgroup_text, pid_t pid);

  // Detect over this process's environment, /proc/self/cgroup and pid.
  static SupervisionKind DetectCurrent(std::string_view sanitized_name, bool has_log_file);
};

}  // namespace drav
