/*
 * Reads process facts from /proc: ReadProcStat loads one process's stat line, ParseProcStat cuts
 * it into fields, and ListProcessIds collects the numeric directory names. A process can vanish
 * between listing and reading, so failures come back as no value rather than as errors.
 */
#include "core/process/proc_stat.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>

namespace drav {

namespace {

// The whole text must be the number: "12a", an empty text and a value too large for T all fail.
template <typename T>
bool ParseNumber(std::string_view text, T& value) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

double ProcStat::CpuSeconds() const {
  // At 100 ticks per second, 150 user and 50 system ticks give 2.0 seconds.
  return static_cast<double>(user_ticks + system_ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::optional<ProcStat> ParseProcStat(std::string_view text) {
  // The last ')' ends the command name, which may itself hold spaces and parentheses: "7 (a) b) S
  // 1" leaves " S 1".
  const size_t close = text.rfind(')');
  if (close == std::string_view::npos || text.find('(') > close) return std::nullopt;
  std::string_view rest = text.substr(close + 1);
  // Fields 3 onwards, separated by single spaces.
  std::vector<std::string_view> fields;
  // 49 fields reach from field 3 to field 51, so an index is the field number minus 3.
  while (!rest.empty() && fields.size() < 49) {
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\n')) rest.remove_prefix(1);
    if (rest.empty()) break;
    const size_t end = rest.find_first_of(" \n");
    fields.push_back(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  constexpr size_t kStateIndex = 0;       // field 3
  constexpr size_t kParentIndex = 1;      // field 4
  constexpr size_t kUserTimeIndex = 11;   // field 14
  constexpr size_t kSystemTimeIndex = 12; // field 15
  constexpr size_t kStartTimeIndex = 19;  // field 22
  constexpr size_t kEnvStartIndex = 47;   // field 50
  constexpr size_t kEnvEndIndex = 48;     // field 51
  if (fields.size() <= kStartTimeIndex || fields[kStateIndex].size() != 1) return std::nullopt;
  ProcStat stat;
  stat.state = fields[kStateIndex][0];
  if (!ParseNumber(fields[kParentIndex], stat.parent_pid) || !ParseNumber(fields[kStartTimeIndex], stat.start_time) ||
      !ParseNumber(fields[kUserTimeIndex], stat.user_ticks) ||
      !ParseNumber(fields[kSystemTimeIndex], stat.system_ticks)) {
    return std::nullopt;
  }
  if (fields.size() > kEnvEndIndex &&
      (!ParseNumber(fields[kEnvStartIndex], stat.env_start) || !ParseNumber(fields[kEnvEndIndex], stat.env_end))) {
    // Both are cleared together, so that a caller never sees half a range.
    stat.env_start = stat.env_end = 0;
  }
  return stat;
}

std::optional<ProcStat> ReadProcStat(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // A command name is at most 64 bytes; the whole line fits easily.
  char buffer[1024];
  size_t length = 0;
  for (;;) {
    const ssize_t n = read(fd, buffer + length, sizeof buffer - length);
    if (n < 0 && errno == EINTR) continue;
    // After an error the bytes so far still go to the parser, which rejects an empty or short
    // line.
    if (n <= 0) break;
    length += static_cast<size_t>(n);
    if (length == sizeof buffer) break;
  }
  close(fd);
  return ParseProcStat(std::string_view(buffer, length));
}

std::vector<pid_t> ListProcessIds() {
  std::vector<pid_t> pids;
  DIR* dir = opendir("/proc");
  if (dir == nullptr) return pids;
  while (const dirent* entry = readdir(dir)) {
    pid_t pid = 0;
    // Skips names such as "self" that are not wholly a number.
    if (ParseNumber(std::string_view(entry->d_name), pid) && pid > 0) pids.push_back(pid);
  }
  closedir(dir);
  return pids;
}

}  // namespace drav
