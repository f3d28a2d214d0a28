#include "core/process/process_start_token.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/base/ascii_text.h"
#include "core/process/proc_stat.h"

namespace drav {

namespace {

std::optional<std::string> ReadBootId() {
  const int fd = open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buffer[128];
  ssize_t n;
  do {
    n = read(fd, buffer, sizeof buffer);
  } while (n < 0 && errno == EINTR);
  close(fd);
  if (n <= 0) return std::nullopt;
  std::string_view id = TrimAscii(std::string_view(buffer, static_cast<size_t>(n)));
  // The token's fields are split at colons; a boot id never holds one.
  if (id.empty() || id.find(':') != std::string_view::npos) return std::nullopt;
  return std::string(id);
}

// The boot id cannot change while we run, so it is read once.
const std::optional<std::string>& BootId() {
  static const std::optional<std::string> boot_id = ReadBootId();
  return boot_id;
}

std::string_view SchemeOf(std::string_view token) {
  const size_t colon = token.find(':');
  return colon == std::string_view::npos ? std::string_view() : token.substr(0, colon);
}

}  // namespace

std::optional<std::string> ProcessStartToken::ForPid(pid_t pid) {
  const std::optional<ProcStat> stat = ReadProcStat(pid);
  if (!stat || stat->IsGone() || stat->start_time == 0) return std::nullopt;
  const std::optional<std::string>& boot_id = BootId();
  if (!boot_id) return std::nullopt;
  std::string token(kLinuxScheme);
  token += ':';
  token += *boot_id;
  token += ':';
  token += std::to_string(stat->start_time);
  return token;
}

std::optional<bool> ProcessStartToken::Matches(pid_t pid, std::string_view recorded) {
  const std::optional<std::string> current = ForPid(pid);
  if (!current || !SameScheme(*current, recorded)) return std::nullopt;
  return *current == recorded;
}

bool ProcessStartToken::SameScheme(std::string_view a, std::string_view b) {
  const std::string_view scheme_a = SchemeOf(a);
  return !scheme_a.empty() && scheme_a == SchemeOf(b);
}

bool ProcessIncarnation::HasExited() const {
  // A token of another scheme cannot be compared; then the pid's own state
  // decides, which ForPid already reflects.
  const std::optional<bool> matches = ProcessStartToken::Matches(pid, start_token);
  if (matches) return !*matches;
  return !ProcessStartToken::ForPid(pid).has_value();
}

std::string ProcessIncarnation::ToString() const {
  return "ProcessIncarnation { Pid = " + std::to_string(pid) + ", StartToken = " + start_token + " }";
}

}  // namespace drav
