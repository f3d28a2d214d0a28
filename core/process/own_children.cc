/*
 * Keeps the pids of our own children in one process-wide set, guarded by the mutex that Hold
 * locks.
 */
#include "core/process/own_children.h"

#include <unordered_set>

namespace drav {

namespace {

struct Registry {
  std::mutex mutex;
  std::unordered_set<pid_t> pids;
};

Registry& TheRegistry() {
  static auto* registry = new Registry();
  return *registry;
}

}  // namespace

OwnChildren::Held OwnChildren::Hold() { return Held(TheRegistry().mutex); }

void OwnChildren::Add(pid_t pid, const Held&) {
  if (pid > 0) TheRegistry().pids.insert(pid);
}

bool OwnChildren::Contains(pid_t pid, const Held&) { return TheRegistry().pids.contains(pid); }

// Takes the hold itself, so a caller that already has a Held would deadlock here.
void OwnChildren::Forget(pid_t pid) {
  Held held = Hold();
  TheRegistry().pids.erase(pid);
}

}  // namespace drav
