#include "daemon/pty/unix_pty_process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "core/async/spawn.h"
#include "core/logging/stderr_lines.h"
#include "core/process/process_tree.h"
#include "daemon/pty/child_reapers.h"
#include "daemon/pty/pty_child_env.h"

namespace drav {

namespace asio = boost::asio;

namespace {

// Computed once per process, by one thread while others wait.
int ExecveatSupport() {
  static const int support = PtyProbeExecveat();
  return support;
}

struct PlanFree {
  void operator()(PtySpawnPlan* plan) const { PtyPlanFree(&plan); }
};

asio::awaitable<void> AwaitWritable(asio::posix::stream_descriptor& descriptor) {
  co_await descriptor.async_wait(asio::posix::stream_descriptor::wait_write, asio::use_awaitable);
}

// The child group's exit state, refreshed by a peek at each probe.
class ChildGroupExitProbe final : public IPtyExitProbe {
 public:
  ChildGroupExitProbe(std::shared_ptr<PtyChildGroup> group, const Clock& clock)
      : group_(std::move(group)), clock_(clock) {}
  bool ProbeExited() override {
    group_->CheckExited();
    return group_->HasExited();
  }
  // Whoever reacts to the end of output reads a fresh exit state. The kernel
  // closes an exiting child's terminal a moment before the exit can be
  // seen, so a hang-up can win the race against a single look.
  asio::awaitable<void> SettleExitAsync() override {
    group_->CheckExited();
    if (!group_->HasExited()) co_await group_->WaitForExitAsync(clock_, UnixPtyProcess::kExitAfterHangUp);
  }

 private:
  const std::shared_ptr<PtyChildGroup> group_;
  const Clock& clock_;
};

asio::awaitable<Result<std::optional<std::string>>> NoMoreOutputAsync() { co_return std::optional<std::string>(); }

// What a spawn takes to the spawner thread: the plan and the request that
// borrows it. Built outside the coroutine, so the merged environment, the
// argument vectors and the caller's options are gone before the wait.
struct PlannedSpawn {
  std::unique_ptr<PtySpawnPlan, PlanFree> plan;
  std::vector<std::string> envp;
  std::string cwd;
  uint16_t rows = 24;
  uint16_t cols = 80;
};

Result<PlannedSpawn> PlanSpawn(PtySpawnOptions options) {
  std::vector<std::string> envp;
  Result<std::string> path = Error::Make(ErrorReason::kInvalid, "");
  {
    const PtyEnvironment env = BuildChildEnv(options.env_overrides, options.env_removals, options.cols, options.rows);
    envp = ToEnvpArray(env);
    path = ResolveExecutableAbsolutePath(options.file, options.working_directory, env);
  }
  if (!path) return path.error();

  // argv[0] is the name as the caller gave it, not the resolved path.
  std::vector<const char*> argv;
  argv.reserve(options.args.size() + 2);
  argv.push_back(options.file.c_str());
  for (const std::string& arg : options.args) argv.push_back(arg.c_str());
  argv.push_back(nullptr);
  std::vector<const char*> envp_pointers;
  envp_pointers.reserve(envp.size() + 1);
  for (const std::string& entry : envp) envp_pointers.push_back(entry.c_str());
  envp_pointers.push_back(nullptr);

  PtySpawnPlan* raw_plan = nullptr;
  if (PtyPreflight(path->c_str(), argv.data(), envp_pointers.data(), ExecveatSupport(), &raw_plan) != 0) {
    return Error::Make(ErrorReason::kInvalid,
                       "pty_preflight failed for '" + *path + "' — the executable could not be resolved");
  }
  std::unique_ptr<PtySpawnPlan, PlanFree> plan(raw_plan);
  if (PtyPlanContained(plan.get()) == 0) {
    const std::string warning =
        "[drav] warning: launch of '" + *path +
        "' is UNCONTAINED (privileged binary, unreadable/inspection-failed preflight, pre-3.19 kernel, or a "
        "multi-token/unresolvable shebang) — falling back to the managed record/scan reap layers only.";
    WriteStderrLine(warning);
  }
  return PlannedSpawn{.plan = std::move(plan),
                      .envp = std::move(envp),
                      .cwd = std::move(options.working_directory),
                      .rows = options.rows,
                      .cols = options.cols};
}

}  // namespace

asio::awaitable<Result<Shared<UnixPtyProcess>>> UnixPtyProcess::SpawnAsync(UnixSpawnerThread& spawner,
                                                                           Shared<UnixPtyReader> reader,
                                                                           const Clock& clock,
                                                                           PtySpawnOptions options) {
  Result<PlannedSpawn> planned = PlanSpawn(std::move(options));
  if (!planned) co_return planned.error();
  PtySpawnRequest request{.plan = *planned->plan};
  request.envp = std::move(planned->envp);
  request.cwd = std::move(planned->cwd);
  request.rows = planned->rows;
  request.cols = planned->cols;
  request.expected_parent = getpid();
  request.cancel_fd = -1;
  Result<PtySpawnResult> spawned = co_await spawner.SpawnAsync(std::move(request));
  if (!spawned) co_return spawned.error();
  if (spawned->failed_step != 0) {
    Error error = Error::Make(ErrorReason::kIo, "pty_spawn failed: step " + std::to_string(spawned->failed_step) +
                                                    ", errno " + std::to_string(spawned->errno_value));
    error.system = std::error_code(spawned->errno_value, std::system_category());
    co_return error;
  }
  try {
    co_return MakeShared<UnixPtyProcess>(spawned->master_fd, spawned->pid, spawned->StartIdentityString(),
                                         std::move(reader), clock);
  } catch (const std::exception& e) {
    PtyChildGroup::Abandon(spawned->master_fd, spawned->pid);
    co_return Error::Make(ErrorReason::kIo, e.what());
  }
}

UnixPtyProcess::UnixPtyProcess(int master_fd, pid_t pid, std::string start_identity, Shared<UnixPtyReader> reader,
                               const Clock& clock)
    : master_(master_fd),
      start_identity_(std::move(start_identity)),
      clock_(clock),
      group_(std::make_shared<PtyChildGroup>(pid, ChildReapers::ReapedElsewhere())),
      exit_probe_(std::make_unique<ChildGroupExitProbe>(group_, clock)) {
  try {
    // Writes wait for the terminal on the loop instead of blocking a thread.
    const int flags = fcntl(master_fd, F_GETFL);
    if (flags < 0 || fcntl(master_fd, F_SETFL, flags | O_NONBLOCK) != 0) {
      throw std::system_error(errno, std::system_category(), "fcntl O_NONBLOCK on the PTY master");
    }
    output_ =
        std::make_unique<UnixPtyOutput>(std::move(reader), master_fd, pid, *exit_probe_, clock_, stop_.get_token());
  } catch (...) {
    // The caller abandons the child and closes the descriptor itself.
    master_.SetInvalid();
    throw;
  }
}

UnixPtyProcess::~UnixPtyProcess() {
  if (disposed_.exchange(true)) return;
  stop_.request_stop();
  group_->SignalGroup(SIGKILL);
  output_.reset();
  master_.Dispose();
}

std::optional<std::string> UnixPtyProcess::StartIdentity() const {
  if (start_identity_.empty()) return std::nullopt;
  return start_identity_;
}

bool UnixPtyProcess::IsInputCooked() const {
  bool cooked = false;
  master_.TryUse([&cooked](int fd) { cooked = IsCooked(fd); });
  return cooked;
}

void UnixPtyProcess::Resize(uint16_t cols, uint16_t rows) {
  master_.TryUse([rows, cols](int fd) { SetWinSize(fd, rows, cols); });
}

// Not a coroutine of its own: an idle agent's read waits in the output's
// frame alone. Disposal interrupts the output, which ends a read waiting
// there with the end of the output.
asio::awaitable<Result<std::optional<std::string>>> UnixPtyProcess::ReadOutputAsync(CancelToken cancel) {
  if (disposed_ || stop_.stop_requested() || cancel.IsCancelled()) return NoMoreOutputAsync();
  return output_->ReadAsync(std::move(cancel));
}

asio::awaitable<Result<void>> UnixPtyProcess::WriteAsync(std::string bytes) {
  size_t offset = 0;
  std::optional<asio::posix::stream_descriptor> writable;
  while (offset < bytes.size() && !disposed_) {
    ssize_t written = -1;
    int err = 0;
    if (!master_.TryUse([&](int fd) {
          written = write(fd, bytes.data() + offset, bytes.size() - offset);
          err = errno;
        })) {
      co_return Result<void>();
    }
    if (written > 0) {
      offset += static_cast<size_t>(written);
      continue;
    }
    if (written < 0 && err == EINTR) continue;
    if (written < 0 && err == EAGAIN) {
      if (!writable) {
        int copy = -1;
        master_.TryUse([&copy](int fd) { copy = fcntl(fd, F_DUPFD_CLOEXEC, 0); });
        if (copy < 0) co_return Result<void>();
        writable.emplace(co_await asio::this_coro::executor, copy);
      }
      try {
        co_await RunCancellable(AwaitWritable(*writable), disposing_.Token());
      } catch (const boost::system::system_error&) {
        // Cancelled by disposal: the write just does not happen.
      }
      continue;
    }
    if (disposed_) break;
    Error error = Error::Make(ErrorReason::kIo, "The PTY master write returned " + std::to_string(written) + ".");
    if (written < 0) error.system = std::error_code(err, std::system_category());
    co_return error;
  }
  co_return Result<void>();
}

asio::awaitable<void> UnixPtyProcess::TerminateAsync(std::optional<std::chrono::milliseconds> grace) {
  co_await group_->TerminateAsync(clock_, grace);
}

asio::awaitable<void> UnixPtyProcess::WaitForExitAsync(std::optional<std::chrono::milliseconds> limit) {
  co_await group_->WaitForExitAsync(clock_, limit);
}

asio::awaitable<void> UnixPtyProcess::DisposeAsync() {
  if (disposed_.exchange(true)) co_return;
  stop_.request_stop();
  disposing_.Cancel();
  output_->Interrupt();
  // Descendants that left the leader's group (their own session or job)
  // escape a group signal, and once the leader is gone they can no longer
  // be found: note them now, and kill those still carrying their token.
  std::vector<std::pair<pid_t, std::string>> tree;
  if (!group_->HasExited() && !start_identity_.empty()) tree = ProcessTree::Descendants(Pid(), start_identity_);
  if (!group_->HasExited()) co_await group_->TerminateAsync(clock_, std::nullopt);
  group_->ReleaseExitedGroup();
  for (const auto& [pid, token] : tree) ProcessTree::Kill(pid, token);
  co_await output_->WaitCompletedAsync();
  master_.Dispose();
}

asio::awaitable<Result<Shared<IPtyProcess>>> UnixPtyProcessFactory::SpawnAsync(PtySpawnOptions options) {
  Result<Shared<UnixPtyProcess>> process =
      co_await UnixPtyProcess::SpawnAsync(spawner_, reader_, clock_, std::move(options));
  if (!process) co_return process.error();
  co_return Shared<IPtyProcess>(*process);
}

}  // namespace drav
