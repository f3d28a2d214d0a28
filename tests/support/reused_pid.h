#pragma once

// A planted pid reuse: a new process that took over the pid of one that has
// ended and been reaped, so that a test can show that a clean-up which
// remembered the old pid leaves the new process alone. As root the kernel's
// last pid is set just below the wanted one; otherwise short-lived children
// are started until the pid counter comes round to it (a few rounds of
// pid_max, since other processes on the machine take pids too). The new
// process blocks every signal it can, so that one sent to it stays pending,
// where the test can see it, instead of racing with its end.

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>

namespace drav::testing_support {

class ReusedPid {
 public:
  static constexpr int kRounds = 3;
  // Counting through a larger pid space takes too long for a test.
  static constexpr long kMaxCountedPidMax = 1L << 17;

  // Starts a sleeping process on `pid`, which must be free.
  explicit ReusedPid(pid_t pid) {
    if (TakeThroughLastPid(pid) || TakeByCounting(pid)) return;
    failure_ = "pid " + std::to_string(pid) + " was not handed out again (pid_max " + std::to_string(PidMax()) + ")";
  }
  ~ReusedPid() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);  // our unreaped child
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  ReusedPid(const ReusedPid&) = delete;
  ReusedPid& operator=(const ReusedPid&) = delete;

  // Empty once the new process holds the pid; else why not.
  const std::string& failure() const { return failure_; }
  pid_t pid() const { return pid_; }
  // Whether the new process still runs (it is our child: nobody else reaps it).
  bool Alive() const {
    if (pid_ <= 0) return false;
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
  }
  // Whether `signal` was sent to the new process (it waits there, blocked).
  bool Received(int signal) const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    unsigned long long pending = 0;
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("SigPnd:") || line.starts_with("ShdPnd:"))
        pending |= std::stoull(line.substr(7), nullptr, 16);
    }
    return (pending >> (signal - 1)) & 1;
  }

 private:
  static long PidMax() {
    long value = 0;
    std::ifstream("/proc/sys/kernel/pid_max") >> value;
    return value;
  }

  // One child: it stays (sleeping) when it got `wanted`, else exits at once
  // and is reaped. Answers the pid it got.
  pid_t StartOne(pid_t wanted) {
    char program[] = "/bin/sleep";
    char duration[] = "3600";
    char* argv[] = {program, duration, nullptr};
    char* envp[] = {nullptr};
    const pid_t child = ::vfork();
    if (child == 0) {
      if (::getpid() == wanted) {
        sigset_t all;
        ::sigfillset(&all);
        ::sigprocmask(SIG_SETMASK, &all, nullptr);
        ::execve(program, argv, envp);
      }
      ::_exit(0);
    }
    if (child == wanted) {
      pid_ = child;
    } else if (child > 0) {
      while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    return child;
  }

  bool TakeThroughLastPid(pid_t wanted) {
    for (int attempt = 0; attempt < 16; ++attempt) {
      std::ofstream last("/proc/sys/kernel/ns_last_pid");
      if (!(last << (wanted - 1)) || !last.flush()) return false;
      last.close();
      if (StartOne(wanted) == wanted) return true;
    }
    return false;
  }

  bool TakeByCounting(pid_t wanted) {
    const long pid_max = PidMax();
    if (pid_max <= 0 || pid_max > kMaxCountedPidMax) return false;
    for (long started = 0; started < kRounds * pid_max; ++started) {
      const pid_t got = StartOne(wanted);
      if (got == wanted) return true;
      if (got < 0) return false;
    }
    return false;
  }

  pid_t pid_ = -1;
  std::string failure_;
};

}  // namespace drav::testing_support
