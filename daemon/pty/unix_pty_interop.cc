#include "daemon/pty/unix_pty_interop.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

#include "core/process/own_children.h"
#include "core/process/process_start_token.h"

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

namespace drav {

struct PtySpawnPlan {
  std::string path;
  std::vector<std::string> argv;
  // The inspected file, open; -1 when the plan is a plain exec of `path`.
  int exec_fd = -1;
  // The file is a script: its interpreter reads it through exec_fd, so that
  // one descriptor has to survive the exec.
  bool script = false;
  bool contained = false;
};

namespace {

// Longest interpreter line we look at; longer ones count as unresolvable.
constexpr size_t kShebangScan = 256;

// How a "#!" line reads: not a script, an interpreter (with or without its
// argument: "#!/usr/bin/env python3" too, the kernel passes the script to it
// through the descriptor either way), or a line the kernel cannot run.
enum class ShebangKind { kNone, kInterpreter, kUnresolvable };

ShebangKind InspectShebang(int fd) {
  char head[kShebangScan];
  ssize_t n;
  do {
    n = pread(fd, head, sizeof(head), 0);
  } while (n < 0 && errno == EINTR);
  if (n < 2 || head[0] != '#' || head[1] != '!') return n < 0 ? ShebangKind::kUnresolvable : ShebangKind::kNone;
  const std::string_view text(head + 2, static_cast<size_t>(n) - 2);
  const size_t end = text.find('\n');
  if (end == std::string_view::npos) return ShebangKind::kUnresolvable;
  int words = 0;
  bool in_word = false;
  for (char c : text.substr(0, end)) {
    const bool blank = c == ' ' || c == '\t' || c == '\r';
    if (!blank && !in_word) ++words;
    in_word = !blank;
  }
  return words >= 1 ? ShebangKind::kInterpreter : ShebangKind::kUnresolvable;
}

struct ChildSetup {
  const PtySpawnPlan* plan;
  char* const* argv;
  char* const* envp;
  const char* cwd;
  const char* slave_name;
  int master_fd;
  int error_fd;
  int go_read_fd;
  int go_write_fd;
  pid_t expected_parent;
  struct winsize size;
};

// Between fork and exec: async-signal-safe calls only, nothing allocated.
[[noreturn]] void RunPtyChild(const ChildSetup& setup) {
  auto fail = [&setup](PtySpawnStep step) {
    const int32_t report[2] = {static_cast<int32_t>(step), errno};
    ssize_t ignored = write(setup.error_fd, report, sizeof(report));
    (void)ignored;
    _exit(127);
  };

  // Our own dispositions (SIGPIPE ignored, handlers) must not reach the
  // program; the signal mask was filled around the fork.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &dfl, nullptr);

  // Wait until the parent has read our start identity: a child that exits
  // at once would otherwise be a zombie, which has none.
  close(setup.go_write_fd);
  char go;
  while (read(setup.go_read_fd, &go, 1) < 0 && errno == EINTR) {
  }
  close(setup.go_read_fd);

  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(PtySpawnStep::kParentDeath);
  // The parent may have died before the signal was armed.
  if (getppid() != setup.expected_parent) {
    errno = ESRCH;
    fail(PtySpawnStep::kParentDeath);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);

  if (setsid() < 0) fail(PtySpawnStep::kSetSid);
  const int slave = open(setup.slave_name, O_RDWR);
  if (slave < 0) fail(PtySpawnStep::kOpenSlave);
  if (ioctl(slave, TIOCSCTTY, 0) != 0) fail(PtySpawnStep::kControllingTerminal);
  for (int target = 0; target <= 2; ++target) {
    if (dup2(slave, target) < 0) fail(PtySpawnStep::kStandardStreams);
  }
  if (slave > 2) close(slave);
  close(setup.master_fd);
  if (setup.cwd != nullptr && setup.cwd[0] != '\0' && chdir(setup.cwd) != 0) fail(PtySpawnStep::kChdir);
  if (ioctl(STDIN_FILENO, TIOCSWINSZ, &setup.size) != 0) fail(PtySpawnStep::kWindowSize);

  // Everything above the standard streams goes at the exec, inherited
  // without close-on-exec or not; the error pipe stays usable until then.
  if (syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    const long limit = sysconf(_SC_OPEN_MAX);
    for (int fd = 3; fd < (limit > 0 ? limit : 1024); ++fd) fcntl(fd, F_SETFD, FD_CLOEXEC);
  }

  const PtySpawnPlan& plan = *setup.plan;
  // A binary runs from the descriptor that was checked. A script starts by
  // its path, as from the person's shell: through the descriptor its
  // interpreter would see "/dev/fd/N" as the script's name, and a wrapper
  // that finds its files beside "$0" would find none.
  if (plan.contained && !plan.script) {
    syscall(SYS_execveat, plan.exec_fd, "", setup.argv, setup.envp, AT_EMPTY_PATH);
  } else {
    execve(plan.path.c_str(), setup.argv, setup.envp);
  }
  fail(PtySpawnStep::kExec);
  _exit(127);
}

int ReadReport(int fd, void* buffer, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = read(fd, static_cast<char*>(buffer) + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<int>(done);
}

void ReapFailedChild(pid_t pid) {
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  OwnChildren::Forget(pid);
}

struct SpawnFailure {
  PtySpawnStep step;
  int err;
};

// What a spawn opens before it forks: the terminal's master and its slave's
// name, the pipe the child reports a failed step on (closed by its exec)
// and the one it waits on until the parent has read its start identity.
struct SpawnEnds {
  int master = -1;
  char slave_name[128] = {};
  int error_pipe[2] = {-1, -1};
  int go_pipe[2] = {-1, -1};
};

// Opens the ends; on a failure nothing it opened stays open.
std::optional<SpawnFailure> OpenSpawnEnds(SpawnEnds& ends) {
  ends.master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (ends.master < 0) return SpawnFailure{PtySpawnStep::kOpenMaster, errno};
  auto failed = [&](PtySpawnStep step, int err) {
    close(ends.master);
    return SpawnFailure{step, err};
  };
  if (grantpt(ends.master) != 0 || unlockpt(ends.master) != 0) return failed(PtySpawnStep::kGrantUnlock, errno);
  if (ptsname_r(ends.master, ends.slave_name, sizeof(ends.slave_name)) != 0) {
    return failed(PtySpawnStep::kSlaveName, errno);
  }
  if (pipe2(ends.error_pipe, O_CLOEXEC) != 0) return failed(PtySpawnStep::kErrorPipe, errno);
  if (pipe2(ends.go_pipe, O_CLOEXEC) != 0) {
    const int err = errno;
    close(ends.error_pipe[0]);
    close(ends.error_pipe[1]);
    return failed(PtySpawnStep::kErrorPipe, err);
  }
  return std::nullopt;
}

// Forks the child, which runs `setup`; the parent's answer is the pid, or -1
// with the fork's errno in `fork_errno`.
pid_t ForkPtyChild(const ChildSetup& setup, int* fork_errno) {
  // No handler of ours may run in the child before it reset them.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  // Registered before anyone could reap it (see OwnChildren); the child
  // never touches the held lock.
  OwnChildren::Held held = OwnChildren::Hold();
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t pid = fork();
  if (pid == 0) RunPtyChild(setup);
  *fork_errno = errno;
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  OwnChildren::Add(pid, held);
  held.unlock();
  return pid;
}

// Waits for the child's exec. End of file: the exec closed the pipe. A
// report: the step that failed, and the child is reaped.
std::optional<SpawnFailure> AwaitExec(pid_t pid, int error_read_fd) {
  int32_t report[2] = {0, 0};
  const int got = ReadReport(error_read_fd, report, sizeof(report));
  close(error_read_fd);
  if (got != static_cast<int>(sizeof(report))) return std::nullopt;
  ReapFailedChild(pid);
  return SpawnFailure{static_cast<PtySpawnStep>(report[0]), report[1]};
}

}  // namespace

std::string PtySpawnResult::StartIdentityString() const {
  const auto* end = static_cast<const char*>(std::memchr(start_identity_bytes.data(), 0, start_identity_bytes.size()));
  return std::string(start_identity_bytes.data(),
                     end != nullptr ? static_cast<size_t>(end - start_identity_bytes.data()) : start_identity_bytes.size());
}

int PtyProbeExecveat() {
  // An invalid descriptor: EBADF where the call exists, ENOSYS where not.
  const long rc = syscall(SYS_execveat, -1, "", nullptr, nullptr, AT_EMPTY_PATH);
  return rc != 0 && errno == ENOSYS ? 0 : 1;
}

int PtyPreflight(const char* path, const char* const* argv, const char* const*, int execveat_support,
                 PtySpawnPlan** plan) {
  if (plan == nullptr || path == nullptr || path[0] != '/') return EINVAL;
  auto made = std::make_unique<PtySpawnPlan>();
  made->path = path;
  for (const char* const* arg = argv; arg != nullptr && *arg != nullptr; ++arg) made->argv.emplace_back(*arg);

  if (access(path, X_OK) != 0) return errno;
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
      close(fd);
      return EACCES;
    }
    const bool privileged = (info.st_mode & (S_ISUID | S_ISGID)) != 0;
    const ShebangKind shebang = InspectShebang(fd);
    if (!privileged && shebang != ShebangKind::kUnresolvable && execveat_support != 0) {
      made->exec_fd = fd;
      made->script = shebang == ShebangKind::kInterpreter;
      made->contained = true;
    } else {
      close(fd);
    }
  } else {
    // Executable but unreadable: runnable, though not inspectable.
    struct stat info {};
    if (stat(path, &info) != 0) return errno;
    if (!S_ISREG(info.st_mode)) return EACCES;
  }
  *plan = made.release();
  return 0;
}

int PtyPlanContained(const PtySpawnPlan* plan) { return plan != nullptr && plan->contained ? 1 : 0; }

void PtyPlanFree(PtySpawnPlan** plan) {
  if (plan == nullptr || *plan == nullptr) return;
  if ((*plan)->exec_fd >= 0) close((*plan)->exec_fd);
  delete *plan;
  *plan = nullptr;
}

int PtySpawn(const PtySpawnPlan* plan, const char* const* envp, const char* cwd, uint16_t rows, uint16_t cols,
             int32_t expected_parent, int32_t cancel_fd, PtySpawnResult* result) {
  *result = PtySpawnResult{};
  auto fail = [result](SpawnFailure failure) {
    result->failed_step = static_cast<int32_t>(failure.step);
    result->errno_value = failure.err;
    return result->failed_step;
  };
  if (plan == nullptr) return fail({PtySpawnStep::kExec, EINVAL});
  if (cancel_fd >= 0) {
    struct pollfd cancel {cancel_fd, POLLIN, 0};
    if (poll(&cancel, 1, 0) > 0) return fail({PtySpawnStep::kCancelled, ECANCELED});
  }
  SpawnEnds ends;
  if (std::optional<SpawnFailure> failure = OpenSpawnEnds(ends)) return fail(*failure);

  std::vector<char*> argv;
  for (const std::string& arg : plan->argv) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  ChildSetup setup{plan,
                   argv.data(),
                   const_cast<char* const*>(envp),
                   cwd,
                   ends.slave_name,
                   ends.master,
                   ends.error_pipe[1],
                   ends.go_pipe[0],
                   ends.go_pipe[1],
                   expected_parent,
                   {}};
  setup.size.ws_row = rows;
  setup.size.ws_col = cols;

  int fork_errno = 0;
  const pid_t pid = ForkPtyChild(setup, &fork_errno);
  close(ends.error_pipe[1]);
  close(ends.go_pipe[0]);
  if (pid < 0) {
    close(ends.go_pipe[1]);
    close(ends.error_pipe[0]);
    close(ends.master);
    return fail({PtySpawnStep::kFork, fork_errno});
  }
  // The child waits for this before it goes on.
  const std::optional<std::string> token = ProcessStartToken::ForPid(pid);
  close(ends.go_pipe[1]);
  if (std::optional<SpawnFailure> failure = AwaitExec(pid, ends.error_pipe[0])) {
    close(ends.master);
    return fail(*failure);
  }

  result->pid = pid;
  result->master_fd = ends.master;
  if (token) {
    const size_t n = std::min(token->size(), result->start_identity_bytes.size());
    std::memcpy(result->start_identity_bytes.data(), token->data(), n);
  }
  return 0;
}

int PeekExit(pid_t pid, bool* exited, int32_t* exit_code) {
  *exited = false;
  *exit_code = 0;
  siginfo_t info;
  int rc;
  do {
    std::memset(&info, 0, sizeof(info));
    rc = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return rc;
  if (info.si_pid == pid) {
    *exited = true;
    *exit_code = info.si_code == CLD_EXITED ? (info.si_status & 0xff) : info.si_status + 128;
  }
  return 0;
}

intptr_t SigChldHandler() {
  struct sigaction current {};
  if (sigaction(SIGCHLD, nullptr, &current) != 0) return -1;
  if ((current.sa_flags & SA_SIGINFO) != 0) return reinterpret_cast<intptr_t>(current.sa_sigaction);
  return reinterpret_cast<intptr_t>(current.sa_handler);
}

bool IsCooked(int fd) {
  struct termios modes {};
  if (tcgetattr(fd, &modes) != 0) return false;
  return (modes.c_lflag & ICANON) != 0 || (modes.c_iflag & (ICRNL | IGNCR)) != 0;
}

int SetWinSize(int fd, uint16_t rows, uint16_t cols) {
  struct winsize size {};
  size.ws_row = rows;
  size.ws_col = cols;
  return ioctl(fd, TIOCSWINSZ, &size);
}

PtyMasterHandle::~PtyMasterHandle() {
  std::lock_guard lock(mutex_);
  CloseLocked();
}

bool PtyMasterHandle::TryUse(const std::function<void(int)>& action) {
  int fd;
  {
    std::lock_guard lock(mutex_);
    if (disposed_ || closed_ || fd_ < 0) return false;
    ++users_;
    fd = fd_;
  }
  struct Release {
    PtyMasterHandle* handle;
    ~Release() {
      std::lock_guard lock(handle->mutex_);
      if (--handle->users_ == 0 && handle->disposed_) handle->CloseLocked();
    }
  } release{this};
  action(fd);
  return true;
}

void PtyMasterHandle::SetInvalid() {
  std::lock_guard lock(mutex_);
  fd_ = -1;
}

void PtyMasterHandle::Dispose() {
  std::lock_guard lock(mutex_);
  disposed_ = true;
  if (users_ == 0) CloseLocked();
}

bool PtyMasterHandle::Closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

void PtyMasterHandle::CloseLocked() {
  if (closed_) return;
  closed_ = true;
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

}  // namespace drav
