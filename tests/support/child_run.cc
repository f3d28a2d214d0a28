#include "tests/support/child_run.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

#include "core/fs/unique_fd.h"
#include "core/process/process_spawn.h"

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
    const bool no_directory =
        !options.working_dir.empty() && !std::filesystem::is_directory(options.working_dir, ec);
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
  // Blocks in poll() until a pipe has something or the child's time is up,
  // so that the test moves on the moment the child closes its ends rather
  // than at the next look of a sleep-and-poll.
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  while (open_fds > 0) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    const int ready = poll(fds, 2, static_cast<int>(std::min<long long>(left, 60000)));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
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
  if (open_fds > 0) {
    result.timed_out = true;
    kill(-pid, SIGKILL);  // the child leads a process group of its own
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
