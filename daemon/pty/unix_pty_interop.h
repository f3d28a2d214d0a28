#pragma once

// The one place the pseudo-terminal layer talks to the kernel: spawn plans
// and the fork that runs them, exit peeks that never reap, the SIGCHLD
// disposition, the terminal's input mode and window size, and the owning
// handle of a master descriptor. Free of daemon logic; every call may come
// from any thread. Failures are return values with errno kept.

#include <sys/types.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace drav {

// What a spawn produced. FailedStep 0: Pid and MasterFd are valid and the
// master now belongs to the caller. Otherwise nothing is left running or
// open, and Errno is the failing step's errno.
struct PtySpawnResult {
  int32_t pid = 0;
  int32_t master_fd = -1;
  int32_t errno_value = 0;
  int32_t failed_step = 0;
  // The child's ProcessStartToken, NUL-terminated when shorter.
  std::array<char, 128> start_identity_bytes{};

  std::string StartIdentityString() const;
};

// The steps a spawn can fail at, as reported in FailedStep.
enum class PtySpawnStep : int32_t {
  kOpenMaster = 1,
  kGrantUnlock = 2,
  kSlaveName = 3,
  kErrorPipe = 4,
  kFork = 5,
  kParentDeath = 6,  // the parent-death signal, or the parent already gone
  kSetSid = 7,
  kOpenSlave = 8,
  kControllingTerminal = 9,
  kStandardStreams = 10,
  kChdir = 11,
  kWindowSize = 12,
  kCloseDescriptors = 13,
  kExec = 14,
  kCancelled = 15,
};

// An inspected executable and how it will be run. Owned by the caller of
// PtyPreflight until PtyPlanFree.
struct PtySpawnPlan;

// 1 when the kernel has execveat, 0 when not. Cheap; callers keep the answer.
int PtyProbeExecveat();
// Inspects `path` and makes a plan for running it with `argv` and `envp`
// (both end with a null entry). 0 and *plan set when the file can be run;
// errno otherwise.
int PtyPreflight(const char* path, const char* const* argv, const char* const* envp, int execveat_support,
                 PtySpawnPlan** plan);
// Non-zero when the plan runs exactly the inspected file and the child dies
// with its parent.
int PtyPlanContained(const PtySpawnPlan* plan);
// Frees the plan held by *plan and clears the variable; a null one is fine.
void PtyPlanFree(PtySpawnPlan** plan);
// Opens a pseudo-terminal, forks and runs the plan on its slave side as a
// session and process-group leader. Must be called on the one long-lived
// spawner thread: the parent-death signal follows the forking thread.
// `expected_parent` is our pid, checked by a contained child after it set its
// parent-death signal; `cancel_fd` >= 0 and readable means give up before
// forking. Fills *result (zeroed first) and returns its FailedStep.
int PtySpawn(const PtySpawnPlan* plan, const char* const* envp, const char* cwd, uint16_t rows, uint16_t cols,
             int32_t expected_parent, int32_t cancel_fd, PtySpawnResult* result);

// waitid(P_PID, pid, WEXITED | WNOHANG | WNOWAIT), EINTR retried: the child is
// never reaped. 0 on success with *exited and *exit_code (128 + signal for a
// signal death) set; -1 with errno kept otherwise (ECHILD: not our child, or
// already reaped).
int PeekExit(pid_t pid, bool* exited, int32_t* exit_code);
// The current SIGCHLD handler value: 0 default, 1 ignore, otherwise a handler
// address; -1 when it cannot be read.
intptr_t SigChldHandler();
// Canonical mode, or CR translation on input (ICRNL or IGNCR). False when the
// modes cannot be read.
bool IsCooked(int fd);
// TIOCSWINSZ with pixel sizes zero; 0 or -1 with errno.
int SetWinSize(int fd, uint16_t rows, uint16_t cols);

// Owns one master descriptor. Operations take a reference for their
// duration; Dispose closes the descriptor once the last of them is done, so a
// close never pulls the descriptor from under a write, resize or mode check.
class PtyMasterHandle {
 public:
  explicit PtyMasterHandle(int fd) : fd_(fd) {}
  PtyMasterHandle(const PtyMasterHandle&) = delete;
  PtyMasterHandle& operator=(const PtyMasterHandle&) = delete;
  ~PtyMasterHandle();

  // Runs `action(fd)` and answers true; false without running it once the
  // handle was disposed or made invalid.
  bool TryUse(const std::function<void(int)>& action);
  // Forgets the descriptor without closing it (someone else closes it).
  void SetInvalid();
  // Closes now, or when the operation in progress ends.
  void Dispose();
  // Whether the descriptor has been closed.
  bool Closed() const;

 private:
  void CloseLocked();

  mutable std::mutex mutex_;
  int fd_;
  int users_ = 0;
  bool disposed_ = false;
  bool closed_ = false;
};

}  // namespace drav
