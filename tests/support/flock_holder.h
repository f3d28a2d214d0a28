#pragma once

// Another process holding a lock file: flock(1) takes an exclusive lock on
// the file and holds it until the holder is destroyed, as a second daemon or
// drav-ctl would. Started in its own process group, which is killed whole.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/fs/file_lock.h"
#include "core/process/process_start_token.h"
#include "core/process/process_tree.h"
#include "tests/support/wait_until.h"

extern char** environ;

namespace drav::testing_support {

class FlockHolder {
 public:
  explicit FlockHolder(const std::string& lock_path) : lock_path_(lock_path) {
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    std::string path = lock_path;
    char flock[] = "/usr/bin/flock";
    char exclusive[] = "-x";
    char close_for_command[] = "-o";
    char sleep[] = "sleep";
    char seconds[] = "600";
    char* argv[] = {flock, exclusive, close_for_command, path.data(), sleep, seconds, nullptr};
    EXPECT_EQ(::posix_spawn(&pid_, flock, nullptr, &attributes, argv, environ), 0);
    posix_spawnattr_destroy(&attributes);
    token_ = ProcessStartToken::ForPid(pid_);
    // Held once an attempt of our own is refused.
    EXPECT_TRUE(WaitUntil([&] {
      auto taken = FileLock::TryAcquire(lock_path);
      return taken && !*taken;
    }));
  }
  ~FlockHolder() { Release(); }
  FlockHolder(const FlockHolder&) = delete;
  FlockHolder& operator=(const FlockHolder&) = delete;

  // Returns once the lock is free: the holder may be reaped elsewhere (a
  // child reaper of the code under test), so its exit alone says nothing.
  void Release() {
    if (pid_ <= 0) return;
    // Reaped elsewhere, the leader's pid and group id may be another's by
    // now; while it lives, its group is its own.
    if (token_ && ProcessTree::Matches(pid_, *token_)) ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    EXPECT_TRUE(WaitUntil([&] {
      auto taken = FileLock::TryAcquire(lock_path_);
      return taken && *taken;
    }));
  }

 private:
  std::string lock_path_;
  pid_t pid_ = -1;
  std::optional<std::string> token_;
};

}  // namespace drav::testing_support
