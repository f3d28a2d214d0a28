#include "daemon/lifecycle/supervision.h"

#include <unistd.h>

#include <cstdlib>

#include "core/fs/shared_read.h"

namespace drav {

SupervisionKind SupervisionDetector::Detect(const Environment& environment, std::string_view sanitized_name,
                                            bool has_log_file, const std::optional<std::string>& cgroup_text,
                                            pid_t pid) {
  if (environment("DRAV_DAEMON_SUPERVISED") == sanitized_name) return SupervisionKind::kSupervised;
  if (cgroup_text) {
    const std::string unit = "drav-daemon-" + std::string(sanitized_name) + ".service";
    if (cgroup_text->find(unit) != std::string::npos && environment("SYSTEMD_EXEC_PID") == std::to_string(pid)) {
      return SupervisionKind::kSupervised;
    }
  }
  return has_log_file ? SupervisionKind::kDetached : SupervisionKind::kForeground;
}

SupervisionKind SupervisionDetector::DetectCurrent(std::string_view sanitized_name, bool has_log_file) {
  const Environment environment = [](std::string_view key) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(key).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
  std::optional<std::string> cgroup;
  if (auto text = SharedFileText::ReadAllTextShared("/proc/self/cgroup")) cgroup = std::move(*text);
  return Detect(environment, sanitized_name, has_log_file, cgroup, ::getpid());
}

}  // namespace drav
