#pragma once

// Reading the kernel's per-process table (/proc). Everything here answers
// "unknown" (none, empty) rather than failing.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace drav {

// The fields of /proc/<pid>/stat that process identity and trees need.
struct ProcStat {
  char state = '?';         // field 3: R, S, D, Z (zombie), X (dead), ...
  pid_t parent_pid = 0;     // field 4
  uint64_t start_time = 0;  // field 22: clock ticks after boot
  // Fields 50 and 51: where the initial environment block lies in the
  // process's memory (what /proc/<pid>/environ reads); 0 when the line
  // stops short of them or the kernel hides them from the reader.
  uint64_t env_start = 0;
  uint64_t env_end = 0;
  // Fields 14 and 15: CPU time spent in user and kernel mode, in clock
  // ticks (sysconf(_SC_CLK_TCK) a second).
  uint64_t user_ticks = 0;
  uint64_t system_ticks = 0;

  bool IsGone() const { return state == 'Z' || state == 'X' || state == 'x'; }
  // User and kernel CPU time together, in seconds.
  double CpuSeconds() const;
  bool operator==(const ProcStat&) const = default;
};

// Parses the text of a stat file. The command name (field 2) is written in
// parentheses and may itself hold spaces and parentheses, so the fields are
// counted from its last closing parenthesis.
std::optional<ProcStat> ParseProcStat(std::string_view text);

std::optional<ProcStat> ReadProcStat(pid_t pid);

// The pids listed in /proc at this moment.
std::vector<pid_t> ListProcessIds();

}  // namespace drav
