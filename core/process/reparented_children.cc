#include "core/process/reparented_children.h"

#include <dirent.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <optional>

#include "core/fs/secure_random.h"
#include "core/process/own_children.h"
#include "core/process/proc_stat.h"
#include "core/process/process_identity.h"
#include "core/process/process_start_token.h"
#include "core/process/process_tree.h"

namespace drav {

namespace {

constexpr size_t kMarkDigits = 32;

// The children of every thread of ours, which is where the kernel hands
// adopted orphans; the whole process table when those lists are not
// available.
std::vector<pid_t> OurChildren() {
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return ProcessTree::Children(::getpid());
  std::vector<pid_t> children;
  bool listed = false;
  while (const dirent* entry = ::readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream in(std::string("/proc/self/task/") + entry->d_name + "/children");
    if (!in) continue;
    listed = true;
    for (pid_t pid = 0; in >> pid;) children.push_back(pid);
  }
  ::closedir(tasks);
  if (!listed) return ProcessTree::Children(::getpid());
  return children;
}

// The adopted children: ours, and not started by us. Hold taken.
std::vector<pid_t> Adopted(const OwnChildren::Held& held) {
  std::vector<pid_t> adopted;
  for (pid_t pid : OurChildren()) {
    if (pid > 0 && !OwnChildren::Contains(pid, held)) adopted.push_back(pid);
  }
  return adopted;
}

// Whether our child `pid` has exited, without reaping it; none when it is not
// our child.
std::optional<bool> HasExited(pid_t pid) {
  for (;;) {
    siginfo_t info{};
    const int rc = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    if (rc == 0) return info.si_pid == pid;
    if (errno != EINTR) return std::nullopt;
  }
}

// What one look at an adopted child tells of it.
enum class Look { kMarked, kUnmarked, kUnsettled };

// Whether our adopted child `pid` carries `mark`. A process shows no
// environment in the middle of an exec (the new image's is not in place
// yet) or of its exit (its memory is gone), which under load can last long
// enough for a run's end to pass it over for good: it is unsettled, and so
// is one that has exited, since what it left may have been handed to us
// only after our listing. A process whose environment we may not read, or
// one that holds none at all, is not marked; one read empty is told apart
// from one whose environment exec is still copying in by a second look
// (ReparentedChildren::EmptyEnvironments).
Look LookAt(pid_t pid, std::string_view mark, ReparentedChildren::EmptyEnvironments& seen_empty) {
  std::error_code why;
  const std::optional<std::string> block = ProcessIdentity::ReadEnvironment(pid, why);
  if (block && !block->empty()) {
    return ProcessIdentity::FindEnvValue(*block, RunMark::kVariable) == mark ? Look::kMarked : Look::kUnmarked;
  }
  const std::optional<bool> exited = HasExited(pid);
  if (!exited) return Look::kUnmarked;
  if (*exited) return Look::kUnsettled;
  if (!block) return why == std::errc::no_such_process ? Look::kUnsettled : Look::kUnmarked;
  // Read, and empty: an environment not in place yet ends nowhere; one of
  // nothing ends somewhere, and so does one exec is still copying in.
  const std::optional<ProcStat> stat = ReadProcStat(pid);
  if (stat && stat->env_end == 0) return Look::kUnsettled;
  return seen_empty.insert(pid).second ? Look::kUnsettled : Look::kUnmarked;
}

}  // namespace

RunMark RunMark::New() { return RunMark(RandomHex(kMarkDigits)); }

void RunMark::ApplyTo(std::vector<std::string>& environment) const {
  const std::string prefix = std::string(kVariable) + "=";
  std::erase_if(environment, [&](const std::string& entry) { return entry.starts_with(prefix); });
  environment.push_back(prefix + value_);
}

std::error_code ReparentedChildren::Adopt() {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) return std::error_code(errno, std::system_category());
  return {};
}

bool ReparentedChildren::Adopting() {
  int flag = 0;
  return ::prctl(PR_GET_CHILD_SUBREAPER, &flag, 0, 0, 0) == 0 && flag != 0;
}

ReparentedChildren::Sweep ReparentedChildren::ReapExited() {
  Sweep sweep;
  if (!Adopting()) return sweep;
  // Held throughout: no child of ours can be started, and so none can be
  // taken for an orphan before its owner registered it.
  const OwnChildren::Held held = OwnChildren::Hold();
  for (pid_t pid : Adopted(held)) {
    const std::optional<bool> exited = HasExited(pid);
    if (!exited) continue;
    if (!*exited) {
      ++sweep.running;
      continue;
    }
    while (waitpid(pid, nullptr, WNOHANG) < 0 && errno == EINTR) {
    }
    ++sweep.reaped;
  }
  return sweep;
}

ReparentedChildren::MarkedSweep ReparentedChildren::KillMarked(std::string_view mark) {
  EmptyEnvironments seen_empty;
  return KillMarked(mark, seen_empty);
}

ReparentedChildren::MarkedSweep ReparentedChildren::KillMarked(std::string_view mark, EmptyEnvironments& seen_empty) {
  MarkedSweep sweep;
  if (mark.empty() || !Adopting()) return sweep;
  std::vector<pid_t> adopted;
  {
    const OwnChildren::Held held = OwnChildren::Hold();
    adopted = Adopted(held);
  }
  // An adopted child stays ours (its pid cannot be reused) until it is
  // reaped; the start token guards the rest.
  for (pid_t pid : adopted) {
    const Look look = LookAt(pid, mark, seen_empty);
    if (look == Look::kUnsettled) ++sweep.unsettled;
    if (look != Look::kMarked) continue;
    std::optional<std::string> token = ProcessStartToken::ForPid(pid);
    if (!token) continue;
    ProcessTree::Kill(pid, *token);
    sweep.killed.emplace_back(pid, std::move(*token));
  }
  return sweep;
}

}  // namespace drav
