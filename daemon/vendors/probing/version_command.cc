#include "daemon/vendors/probing/version_command.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <utility>

#include "core/process/process_pipe_drain.h"
#include "core/process/process_spawn.h"
#include "core/process/process_tree.h"

namespace drav {
namespace {

// Without a pidfd (kernels before 5.3) the child's exit is polled this often.
constexpr std::chrono::milliseconds kExitPollInterval{10};

bool Ready(const std::future<std::string>& drain) {
  return drain.valid() && drain.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

}  // namespace

std::optional<VersionCommand> VersionCommand::Start(const std::string& program, int32_t max_chars) {
  SpawnRequest request;
  request.file_name = program;
  request.args = {"--version"};
  request.environment = ChildEnvironment({});
  auto spawned = SpawnChild(request);
  if (!spawned) return std::nullopt;
  VersionCommand command;
  command.pid_ = spawned->pid;
  command.pidfd_.Reset(static_cast<int>(::syscall(SYS_pidfd_open, command.pid_, 0)));
  auto out = ProcessPipeDrain::Start(std::move(spawned->stdout_read), max_chars, command.stop_.get_token());
  auto err = ProcessPipeDrain::Start(std::move(spawned->stderr_read), max_chars, command.stop_.get_token());
  if (out) command.stdout_ = std::move(*out);
  if (err) command.stderr_ = std::move(*err);
  if (!out || !err) return std::nullopt;  // the destructor kills and reaps
  return command;
}

VersionCommand::VersionCommand(VersionCommand&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::move(other.pidfd_)),
      exit_code_(other.exit_code_),
      stop_(std::move(other.stop_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {}

VersionCommand::~VersionCommand() {
  stop_.request_stop();
  if (pid_ <= 0) return;
  if (!WaitForExit(std::chrono::milliseconds(0))) KillTree();
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

bool VersionCommand::WaitForExit(std::chrono::milliseconds limit) {
  if (exit_code_) return true;
  if (pid_ <= 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    // Peek without reaping: the pid and its process group stay ours until
    // the destructor reaps, so a later kill can never hit a stranger.
    siginfo_t info{};
    const int rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
    if (rc == 0 && info.si_pid == pid_) {
      exit_code_ = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
      return true;
    }
    if (rc < 0 && errno != EINTR) {
      // Reaped by someone else: the pid is no longer ours to signal or wait for.
      pid_ = -1;
      exit_code_ = -1;
      return true;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (pidfd_.valid()) {
      pollfd entry{pidfd_.get(), POLLIN, 0};
      ::poll(&entry, 1, static_cast<int>(left.count()));
    } else {
      std::this_thread::sleep_for(std::min(left, kExitPollInterval));
    }
  }
}

bool VersionCommand::WaitForDrains(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (std::future<std::string>* drain : {&stdout_, &stderr_}) {
    if (!drain->valid() || drain->wait_until(deadline) != std::future_status::ready) return false;
  }
  return true;
}

void VersionCommand::KillTree() {
  if (pid_ <= 0) return;
  ProcessTree::Kill(pid_);
  ::kill(-pid_, SIGKILL);
}

std::string VersionCommand::ResultOrEmpty(std::future<std::string>& drain) {
  if (!Ready(drain)) return {};
  try {
    return drain.get();
  } catch (...) {
    return {};
  }
}

}  // namespace drav
