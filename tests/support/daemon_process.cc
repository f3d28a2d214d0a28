/*
 * Starts a program as a child with its standard error on a pipe, collects what it writes there
 * line by line, and ends and reaps it. The constructor forks and starts a thread in ReadLoop,
 * which fills lines_ and sets eof_ under mutex_ and signals changed_; WaitForLine and
 * FinishReading wait on that. Either WaitForExit or the destructor reaps the child, and reaped_
 * keeps the pid from being used afterwards. The free functions prepare environments and options
 * for the constructor.
 */
#include "tests/support/binary_paths.h"
#include "tests/support/daemon_process.h"

#include <sys/resource.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>

#include "core/process/child_exit_watch.h"
#include "core/process/process_start_token.h"
#include "core/process/process_tree.h"
#include "tests/support/child_run.h"
#include "tests/support/wait_until.h"

namespace drav::testing_support {

DaemonProcess::DaemonProcess(const DaemonProcessOptions& options) {
  int pipe_fds[2];
  // Close-on-exec keeps the write end out of other programs started meanwhile, which would delay
  // the end of file. The copy that dup2 makes in the child does not carry the flag, so standard
  // error survives execve.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");

  std::vector<std::string> argv_text{options.program.value_or(DRAV_DAEMON_BINARY)};
  argv_text.insert(argv_text.end(), options.args.begin(), options.args.end());
  // These pointers refer into argv_text, which must not change before execve. Both lists are built
  // ahead of the fork because an allocation in the child could wait forever on a lock another
  // thread held at that moment.
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  for (const auto& [k, v] : options.env) env_text.push_back(k + "=" + v);
  // The sanitizers' symbolizer goes along whatever environment the test
  // gives: a report from a sanitized daemon otherwise names no functions.
  if (const char* symbolizer = std::getenv("ASAN_SYMBOLIZER_PATH");
      symbolizer != nullptr && !options.env.contains("ASAN_SYMBOLIZER_PATH")) {
    env_text.push_back(std::string("ASAN_SYMBOLIZER_PATH=") + symbolizer);
  }
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // A shell that ran the tests in the background left Ctrl-C's signals
    // ignored, which a program cannot undo in a shell script: the program
    // under test gets every signal as a terminal would deliver it.
    for (const int number : {SIGINT, SIGQUIT, SIGTERM, SIGHUP}) ::signal(number, SIG_DFL);
    // A blocked signal mask survives execve, so it is cleared here.
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // In a session of its own the child leads a group whose id is its pid, which the group kill in
    // EndTree relies on.
    if (options.new_session) ::setsid();
    if (options.max_open_files) {
      rlimit limit{};
      ::getrlimit(RLIMIT_NOFILE, &limit);
      // Only the soft limit changes; the hard one goes back as getrlimit read it.
      limit.rlim_cur = *options.max_open_files;
      ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    // The order matters: once the user id is given up, the process may no longer change its
    // groups. A failure exits with 126, a failed execve with 127.
    if (options.user && (::setgroups(0, nullptr) != 0 || ::setgid(options.user->second) != 0 ||
                         ::setuid(options.user->first) != 0)) {
      ::_exit(126);
    }
    const int null_fd = ::open("/dev/null", O_RDWR);
    ::dup2(options.stdin_fd ? *options.stdin_fd : null_fd, STDIN_FILENO);
    ::dup2(null_fd, STDOUT_FILENO);
    ::dup2(pipe_fds[1], STDERR_FILENO);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  // Unreaped, the child's pid is ours: what is read of it now is its own.
  start_token_ = ProcessStartToken::ForPid(pid_);
  pidfd_ = OpenPidFd(pid_);
  if (options.stderr_reader_gone) {
    ::close(pipe_fds[0]);
    // No reader thread runs in this case, so end of file is set here; otherwise WaitForLine would
    // sit out its whole timeout.
    std::lock_guard lock(mutex_);
    eof_ = true;
    return;
  }
  // Must exist before the thread starts, since ReadLoop polls it from its first round.
  stop_reading_.Reset(::eventfd(0, EFD_CLOEXEC));
  reader_ = std::thread([this, fd = pipe_fds[0]] { ReadLoop(fd); });
}

DaemonProcess::~DaemonProcess() {
  // After WaitForExit has reaped the child its pid may belong to another process, so nothing is
  // killed or waited for then.
  if (!reaped_) {
    EndTree();
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  FinishReading();
}

void DaemonProcess::EndTree() {
  // The tree first, while its links to the child still lead to what it
  // started in sessions of its own; then the group, whose id cannot change
  // hands while the child is unreaped.
  if (start_token_) ProcessTree::Kill(pid_, *start_token_);
  ::kill(-pid_, SIGKILL);
  // Reaches the child itself even when it leads no group and the kill above found none.
  Signal(SIGKILL);
}

void DaemonProcess::FinishReading() {
  // Makes a second call harmless: the destructor calls this again after WaitForExit has already
  // joined the thread.
  if (!reader_.joinable()) return;
  bool ended = false;
  {
    // The pipe ends only when the last copy of its write end closes, which may be long after the
    // child's exit, so the wait has a limit. The lock is released before the join, because
    // ReadLoop needs it to finish.
    std::unique_lock lock(mutex_);
    ended = changed_.wait_for(lock, kLeftoverStderrLimit, [&] { return eof_; });
  }
  if (!ended) {
    std::cerr << "DaemonProcess: standard error of pid " << pid_ << " is still held by a process it left behind; "
              << "reading stops here\n";
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(stop_reading_.get(), &one, sizeof one);
  }
  reader_.join();
}

void DaemonProcess::ReadLoop(int fd) {
  // Holds the line not yet ended, across reads: "ab\ncd" and then "e\n" store "ab" and "cde".
  std::string pending;
  char buffer[4096];
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_reading_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Checked before the pipe, so a steady writer cannot keep the thread from stopping.
    if (fds[1].revents != 0) break;
    const ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buffer, static_cast<size_t>(n));
    std::lock_guard lock(mutex_);
    for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
      lines_.push_back(pending.substr(0, end));
      pending.erase(0, end + 1);
    }
    changed_.notify_all();
  }
  ::close(fd);
  std::lock_guard lock(mutex_);
  // A last line without a newline is stored before eof_ is set, so a waiter woken by the end still
  // finds it.
  if (!pending.empty()) lines_.push_back(pending);
  eof_ = true;
  changed_.notify_all();
}

// Takes no lock itself: the caller must hold mutex_, as WaitForLine does.
bool DaemonProcess::HasLine(std::string_view fragment) const {
  for (const auto& line : lines_) {
    if (line.find(fragment) != std::string::npos) return true;
  }
  return false;
}

bool DaemonProcess::WaitForLine(std::string_view fragment, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // Searches all lines since the start, so one that came earlier matches at once. End of file also
  // ends the wait; the second HasLine tells the two apart.
  return changed_.wait_for(lock, timeout, [&] { return HasLine(fragment) || eof_; }) && HasLine(fragment);
}

void DaemonProcess::Signal(int signal) const {
  if (pidfd_.valid()) {
    // A pidfd keeps naming this child even after it is reaped, so a late signal cannot hit a
    // process that took over its pid.
    ProcessTree::Signal(pidfd_, signal);
  } else if (!reaped_) {
    // Kernels without pidfds: unreaped, the pid is still the child's.
    ::kill(pid_, signal);
  }
}

std::optional<int> DaemonProcess::WaitForExit(std::chrono::milliseconds timeout) {
  if (reaped_) return exit_;
  int status = 0;
  // waitpid cannot wait with a deadline; poll the exit.
  if (!WaitUntil([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, timeout)) return std::nullopt;
  reaped_ = true;
  // Signals are told apart by sign: exit status 3 gives 3, death by SIGKILL gives -9. The value is
  // kept for later calls.
  exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  // Done before returning, so that Lines and Text then hold what the child wrote last.
  FinishReading();
  return exit_;
}

std::vector<std::string> DaemonProcess::Lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::string DaemonProcess::Text() const {
  std::string text;
  for (const auto& line : Lines()) text += line + "\n";
  return text;
}

// Starts from the test's own environment; a value sets a variable, and nullopt removes it.
std::map<std::string, std::string> EnvironmentWith(
    const std::map<std::string, std::optional<std::string>>& overrides) {
  auto env = CurrentEnvironment();
  for (const auto& [k, v] : overrides) {
    if (v) {
      env[k] = *v;
    } else {
      env.erase(k);
    }
  }
  return env;
}

std::map<std::string, std::string> IsolatedDaemonEnvironment(
    const std::filesystem::path& root, const std::map<std::string, std::optional<std::string>>& extra) {
  std::map<std::string, std::optional<std::string>> env = {
      {"HOME", (root / "home").string()},
      // What the daemon and its children leave there (a daemon a test
      // kills mid-run cannot clean up) goes with the test's scratch folder.
      {"TMPDIR", (root / "tmp").string()},
      {"DRAV_CONFIG_DIR", (root / "config").string()},
      {"DRAV_DAEMONS_DIR", (root / "daemons").string()},
      {"DRAV_URL", "http://127.0.0.1:9"},
      {"DRAV_DAEMON_SUPERVISED", std::nullopt},
      {"SYSTEMD_EXEC_PID", std::nullopt},
      {"DRAV_EXPECT_SERVER_URL", std::nullopt},
      {"DRAV_CONSENT_SEED_DEFAULT", std::nullopt},
      {"DRAV_CLIENT_ID", std::nullopt},
      {"DRAV_CLIENT_SECRET", std::nullopt},
      {"DRAV_WORKOS_TOKEN_URL", std::nullopt},
  };
  // The daemon gives its agents the PATH of the user's login shell: a
  // profile in the test's home hands the test's PATH on, whatever the
  // machine's own profile sets.
  env["SHELL"] = "/bin/bash";
  // Applied last, so a test can replace or remove an entry of the table above, HOME and TMPDIR
  // included; the steps below therefore check that these are still there.
  for (const auto& [k, v] : extra) env[k] = v;
  std::map<std::string, std::string> result = EnvironmentWith(env);
  if (result.contains("TMPDIR")) {
    std::error_code error;
    std::filesystem::create_directories(result["TMPDIR"], error);
  }
  if (result.contains("HOME") && result.contains("PATH")) {
    const std::filesystem::path home = result["HOME"];
    std::error_code error;
    std::filesystem::create_directories(home, error);
    // A profile of the test's own is kept; ours follows the latest PATH.
    constexpr std::string_view kMarker = "# the test environment's PATH";
    std::string first_line;
    std::getline(std::ifstream(home / ".profile") >> std::noskipws, first_line);
    // Writes the profile when there is none or when its first line is the marker.
    if (!std::filesystem::exists(home / ".profile", error) || first_line == kMarker) {
      std::string quoted = "'";
      // A single quote cannot stand inside single quotes: a'b becomes 'a'\''b'.
      for (char c : result["PATH"]) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
      std::ofstream(home / ".profile", std::ios::trunc) << kMarker << "\nPATH=" << quoted << "'\nexport PATH\n";
    }
  }
  return result;
}

DaemonProcessOptions DrainingDaemonOptions(const std::filesystem::path& root, const std::string& server_url,
                                           const std::string& name) {
  return {.args = {"--name", name},
          .env = IsolatedDaemonEnvironment(root, {{"DRAV_URL", server_url},
                                                  {"DRAV_CLIENT_ID", "machine-" + name},
                                                  {"DRAV_CLIENT_SECRET", "secret-" + name},
                                                  {"DRAV_DEBUG_SPOOL_DRAIN_TICK_MS", "2000"}}),
          .new_session = true};
}

DaemonProcessOptions RecordingDaemonOptions(const std::filesystem::path& root, const std::string& server_url,
                                            const std::string& name,
                                            const std::map<std::string, std::optional<std::string>>& extra) {
  std::map<std::string, std::optional<std::string>> env = {
      {"DRAV_URL", server_url}, {"DRAV_DAEMON_RECORDING", "1"}, {"DRAV_WATCHER_DIR", std::nullopt}};
  // The caller's entries win over the recording defaults, and then over the isolation table as
  // well.
  for (const auto& [k, v] : extra) env[k] = v;
  return {.args = {"--name", name}, .env = IsolatedDaemonEnvironment(root, env), .new_session = true};
}

DaemonProcessOptions DemoServerOptions(const std::string& program, const std::filesystem::path& port_file,
                                       const std::string& vendor, const std::filesystem::path& repo,
                                       std::vector<std::string> extra) {
  // The server gets port 0 and a file for its port, which ListeningPort reads later.
  std::vector<std::string> args = {"--port",        "0",         "--port-file", port_file.string(),
                                   "--demo-launch", vendor,      "--demo-repo", repo.string()};
  args.insert(args.end(), extra.begin(), extra.end());
  // The child gets only the variables in env, so the test's own are passed on explicitly.
  return {.program = program, .args = std::move(args), .env = EnvironmentWith({}), .new_session = true};
}

std::string ListeningPort(DaemonProcess& server, const std::filesystem::path& port_file) {
  // The file is read only once this line has appeared; if it does not, the result is empty.
  if (!server.WaitForLine("listening on")) return {};
  std::string port;
  std::ifstream(port_file) >> port;
  return port;
}

}  // namespace drav::testing_support
