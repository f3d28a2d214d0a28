#include "core/process/reparented_children.h"

#include <dirent.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <thread>

#include "core/fs/secure_random.h"
#include "core/process/own_children.h"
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

// The run mark in the environment of our adopted child `pid`. A process in
// the middle of an exec shows an empty environment for a moment (the new
// image's is not in place yet), and an orphan passed over here would never
// be ended: it is looked at again, giving up its core between looks, until
// its environment is there or it has exited.
std::optional<std::string> MarkOfAdopted(pid_t pid) {
  constexpr int kLooksWhileExecing = 2000;
  for (int look = 0; look < kLooksWhileExecing; ++look) {
    const std::optional<std::string> block = ProcessIdentity::ReadEnvironment(pid);
    if (!block) return std::nullopt;
    if (!block->empty()) return ProcessIdentity::FindEnvValue(*block, RunMark::kVariable);
    if (HasExited(pid).value_or(true)) return std::nullopt;
    std::this_thread::yield();
  }
  return std::nullopt;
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

std::vector<std::pair<pid_t, std::string>> ReparentedChildren::KillMarked(std::string_view mark) {
  std::vector<std::pair<pid_t, std::string>> killed;
  if (mark.empty() || !Adopting()) return killed;
  std::vector<pid_t> adopted;
  {
    const OwnChildren::Held held = OwnChildren::Hold();
    adopted = Adopted(held);
  }
  // An adopted child stays ours (its pid cannot be reused) until it is
  // reaped; the start token guards the rest.
  for (pid_t pid : adopted) {
    if (MarkOfAdopted(pid) != mark) continue;
    std::optional<std::string> token = ProcessStartToken::ForPid(pid);
    if (!token) continue;
    ProcessTree::Kill(pid, *token);
    killed.emplace_back(pid, std::move(*token));
  }
  return killed;
}

}  // namespace drav
