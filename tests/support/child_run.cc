#include "tests/support/child_run.h"
#include "tests/support/wait_until.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "core/fs/unique_fd.h"
#include "core/process/process_spawn.h"
#include "core/process/process_start_token.h"
#include "core/process/process_tree.h"

extern char** environ;

namespace drav::testing_support {

std::map<std::string, std::string> CurrentEnvironment() {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  return env;
}

ChildResult RunChild(const std::vector<std::string>& argv, const ChildOptions& options) {
  ChildResult result;
  if (argv.empty()) {
    result.exit_code = 127;
    result.stderr_text = "no program";
    return result;
  }
  // Started through the daemon's own spawn (a vfork-like clone): a fork of
  // a sanitized test process copies its page tables, some 8 ms a child.
  SpawnRequest request;
  request.file_name = argv[0];
  request.args.assign(argv.begin() + 1, argv.end());
  for (const auto& [name, value] : options.env ? *options.env : CurrentEnvironment()) {
    request.environment.push_back(name + "=" + value);
  }
  request.working_directory = options.working_dir;
  request.pipe_stdin = true;
  Result<SpawnedChild> spawned = SpawnChild(request);
  if (!spawned) {
    // As a shell tells them apart: 126 for a working directory it cannot
    // enter, 127 for a program it cannot run.
    std::error_code ec;
    const bool no_directory = !options.working_dir.empty() && !std::filesystem::is_directory(options.working_dir, ec);
    result.exit_code = no_directory ? 126 : 127;
    result.stderr_text = spawned.error().message;
    return result;
  }
  const pid_t pid = spawned->pid;
  if (!options.stdin_text.empty()) {
    // Small inputs only; a test that needs more should use a file.
    [[maybe_unused]] int written = WriteAll(spawned->stdin_write.get(), options.stdin_text);
  }
  spawned->stdin_write.Reset();

  pollfd fds[2] = {{spawned->stdout_read.Release(), POLLIN, 0}, {spawned->stderr_read.Release(), POLLIN, 0}};
  int open_fds = 2;
  char buf[65536];
  // Reads what the pipes hold now; true once both reached their end.
  auto drained = [&] {
    while (open_fds > 0) {
      if (poll(fds, 2, 0) <= 0) return false;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        ssize_t n = read(fds[i].fd, buf, sizeof buf);
        if (n <= 0) {
          close(fds[i].fd);
          fds[i].fd = -1;
          --open_fds;
        } else {
          (i == 0 ? result.stdout_text : result.stderr_text).append(buf, static_cast<size_t>(n));
        }
      }
    }
    return true;
  };
  if (!WaitUntil(drained, fds, options.timeout)) {
    result.timed_out = true;
    // Unreaped until below, the child's pid and group are its own. Its tree
    // first, for what it started in sessions of their own (which may be
    // what holds the pipes), then its group.
    if (const std::optional<std::string> token = ProcessStartToken::ForPid(pid)) ProcessTree::Kill(pid, *token);
    kill(-pid, SIGKILL);
  }
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.term_signal = WTERMSIG(status);
  }
  return result;
}

}  // namespace drav::testing_support
