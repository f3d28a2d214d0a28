#include "core/process/process_hardening.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "core/process/proc_stat.h"

extern char** environ;

namespace drav {

void ScrubEnvironmentVariable(std::string_view name) {
  if (name.empty() || environ == nullptr) return;
  std::vector<char*> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    if (text.size() > name.size() && text.starts_with(name) && text[name.size()] == '=') entries.push_back(*entry);
  }
  const std::optional<ProcStat> stat = ReadProcStat(getpid());
  unsetenv(std::string(name).c_str());
  if (!stat || stat->env_start == 0 || stat->env_end <= stat->env_start) return;
  for (char* entry : entries) {
    const auto at = reinterpret_cast<uintptr_t>(entry);
    const size_t length = std::strlen(entry);
    // Only the kernel's copy is overwritten: an entry that setenv put on the
    // heap belongs to the C library, which may still hold on to it.
    if (at >= stat->env_start && at + length <= stat->env_end) explicit_bzero(entry, length);
  }
}

bool MakeProcessNonDumpable() { return prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0; }

}  // namespace drav
