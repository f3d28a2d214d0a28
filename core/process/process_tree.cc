/*
 * Walks the process table by parent pid and signals processes, with the start token deciding
 * whether a pid still means the same process. Both Kill overloads settle on a token and pass it to
 * KillSubtree, which recurses into the children and ends processes through SignalIfSame.
 * Descendants uses the same Children scan but only lists.
 */
#include "core/process/process_tree.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include <deque>
#include <optional>
#include <unordered_set>

#include "core/process/child_exit_watch.h"
#include "core/process/proc_stat.h"
#include "core/process/process_start_token.h"

namespace drav {

namespace {

void KillSubtree(pid_t pid, std::string_view token, std::unordered_set<pid_t>& handled) {
  // A pass that meets no new child ends the loop early. With children 11 and 12, the first pass
  // handles both, and the second finds nothing new and stops unless one was forked meanwhile.
  for (int pass = 0; pass < ProcessTree::kKillPasses; ++pass) {
    if (ProcessStartToken::Matches(pid, token) != true) break;
    const std::vector<pid_t> children = ProcessTree::Children(pid);
    // The root was replaced while we listed: its "children" are strangers'.
    if (ProcessStartToken::Matches(pid, token) == false) return;
    bool found_new = false;
    for (pid_t child : children) {
      // The set is shared by the whole recursion, so a pid is descended into once even when
      // several passes or parents list it.
      if (!handled.insert(child).second) continue;
      found_new = true;
      if (child <= 0) continue;
      if (std::optional<std::string> child_token = ProcessStartToken::ForPid(child)) {
        KillSubtree(child, *child_token, handled);
      }
    }
    if (!found_new) break;
  }
  if (pid != getpid()) ProcessTree::SignalIfSame(pid, token, SIGKILL);
}

}  // namespace

std::vector<pid_t> ProcessTree::Children(pid_t pid) {
  std::vector<pid_t> children;
  if (pid <= 0) return children;
  for (pid_t candidate : ListProcessIds()) {
    const std::optional<ProcStat> stat = ReadProcStat(candidate);
    if (stat && stat->parent_pid == pid) children.push_back(candidate);
  }
  return children;
}

std::vector<std::pair<pid_t, std::string>> ProcessTree::Descendants(pid_t pid, std::string_view token) {
  std::vector<std::pair<pid_t, std::string>> result;
  if (!Matches(pid, token)) return result;
  std::unordered_set<pid_t> seen{pid};
  std::deque<pid_t> queue{pid};
  // The limit is tested between parents, and `seen` counts the root and children without a token.
  // With 4095 pids seen, a parent with ten new children still adds them all before the walk stops.
  while (!queue.empty() && seen.size() < kMaxDescendants) {
    const pid_t next = queue.front();
    queue.pop_front();
    for (pid_t child : Children(next)) {
      if (child <= 0 || !seen.insert(child).second) continue;
      std::optional<std::string> child_token = ProcessStartToken::ForPid(child);
      if (!child_token) continue;
      result.emplace_back(child, std::move(*child_token));
      queue.push_back(child);
    }
  }
  if (!Matches(pid, token)) result.clear();
  return result;
}

void ProcessTree::Kill(pid_t pid) {
  if (pid <= 0) return;
  const std::optional<std::string> token = ProcessStartToken::ForPid(pid);
  if (!token) return;
  std::unordered_set<pid_t> handled;
  KillSubtree(pid, *token, handled);
}

void ProcessTree::Kill(pid_t pid, std::string_view token) {
  if (pid <= 0 || !Matches(pid, token)) return;
  std::unordered_set<pid_t> handled;
  KillSubtree(pid, token, handled);
}

bool ProcessTree::Matches(pid_t pid, std::string_view token) {
  return pid > 0 && ProcessStartToken::Matches(pid, token) == true;
}

bool ProcessTree::SignalIfSame(pid_t pid, std::string_view token, int signal) {
  if (pid <= 0) return false;
  const UniqueFd pidfd = OpenPidFd(pid);
  // Must directly follow OpenPidFd, because it reads errno. ENOSYS means the kernel has no pidfds
  // and leads to plain kill below; any other failure sends nothing.
  if (!pidfd.valid() && errno != ENOSYS) return false;
  if (!Matches(pid, token)) return false;
  if (!pidfd.valid()) return ::kill(pid, signal) == 0;
  return Signal(pidfd, signal);
}

bool ProcessTree::Signal(const UniqueFd& pidfd, int signal) {
  return pidfd.valid() && ::syscall(SYS_pidfd_send_signal, pidfd.get(), signal, nullptr, 0) == 0;
}

}  // namespace drav
