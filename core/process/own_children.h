#pragma once

// The children this process started itself. Every path that starts one
// registers its pid while holding Hold() around the start, and forgets it
// once the child was reaped; the reaper of reparented orphans takes the same
// hold and reaps only children that are not registered, so an owner that
// waits for its child's exit status always gets it.

#include <sys/types.h>

#include <mutex>

namespace drav {

class OwnChildren {
 public:
  using Held = std::unique_lock<std::mutex>;

  // Taken around a fork or spawn until the new pid is added, and by the
  // reaper for the whole of a sweep.
  static Held Hold();
  static void Add(pid_t pid, const Held& held);
  static bool Contains(pid_t pid, const Held& held);
  // After the child was reaped (or found not to be ours any more).
  static void Forget(pid_t pid);
};

}  // namespace drav
