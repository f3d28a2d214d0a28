#pragma once

// A start token names one incarnation of a pid: it never matches a later
// process that happens to get the same pid. Callers record it when they start
// or adopt a process and present it again before they act on the pid.
//
// Token text: a scheme, a colon, and the scheme's identity. On Linux:
//   "linux:" <boot id> ":" <start time in clock ticks after boot>
// The boot id (/proc/sys/kernel/random/boot_id) changes at every boot and the
// start time (/proc/<pid>/stat, field 22) changes with every incarnation of a
// pid within one boot. A zombie has no token: it counts as gone.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace drav {

class ProcessStartToken {
 public:
  static constexpr std::string_view kLinuxScheme = "linux";

  // The current token of a live pid; none when the pid has no process, is a
  // zombie, or its information or the boot id cannot be read.
  static std::optional<std::string> ForPid(pid_t pid);

  // None when the pid's current token cannot be captured or `recorded` is of
  // another scheme (or has none); true when the current token equals
  // `recorded`; false when the pid now belongs to another process.
  static std::optional<bool> Matches(pid_t pid, std::string_view recorded);

  // Both tokens have a non-empty scheme (the text before the first colon) and
  // the schemes are equal.
  static bool SameScheme(std::string_view a, std::string_view b);
};

// One incarnation of a process: its pid and start token.
struct ProcessIncarnation {
  int32_t pid = 0;
  std::string start_token;

  bool operator==(const ProcessIncarnation&) const = default;

  // True when the token is known to differ from the pid's current one, the
  // pid has no process, or the process has exited (a zombie included).
  bool HasExited() const;

  // "ProcessIncarnation { Pid = 12, StartToken = linux:... }".
  std::string ToString() const;
};

}  // namespace drav
