#pragma once

// A running drav-daemon for a test: started without a shell, its standard
// error read line by line as it comes, signalled, and waited for with a
// deadline. The child is killed if the test ends first, with every process
// below it, also those in sessions of their own (setsid). Signals reach the
// child only while it is the process this object started.

#include <sys/types.h>

#include "core/fs/unique_fd.h"
#include "tests/support/binary_paths.h"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace drav::testing_support {

// How long a test waits for a daemon to connect and register (start-up
// probes the vendor programs it finds first), and for any other one event of
// it: generous, for a loaded machine under the sanitizers.
inline constexpr std::chrono::seconds kDaemonConnectLimit{90};
inline constexpr std::chrono::seconds kDaemonEventLimit{60};
// How long the standard error of an exited child may stay open: a process
// it left behind holds it. Reading stops then, so that such a process never
// holds up the test.
inline constexpr std::chrono::seconds kLeftoverStderrLimit{10};

struct DaemonProcessOptions {
  // The program to start; none: the built daemon.
  std::optional<std::string> program;
  std::vector<std::string> args;               // after the program
  std::map<std::string, std::string> env;      // the whole environment
  bool new_session = false;                    // setsid(): no controlling terminal
  // When set, standard input is this descriptor (a pseudo-terminal's
  // replica); otherwise /dev/null. Standard output is always /dev/null.
  std::optional<int> stdin_fd;
  // Standard error is a pipe whose read end is already closed: every write
  // to it fails (EPIPE, or SIGPIPE where that is not ignored). No lines are
  // read then.
  bool stderr_reader_gone = false;
  // The soft limit of open descriptors (RLIMIT_NOFILE) in the child.
  std::optional<unsigned long> max_open_files;
  // When set (and the test runs as root), the child runs as this user and
  // group, with no supplementary groups.
  std::optional<std::pair<uid_t, gid_t>> user;
};

class DaemonProcess {
 public:
  explicit DaemonProcess(const DaemonProcessOptions& options);
  ~DaemonProcess();
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;

  pid_t pid() const { return pid_; }

  // True once a line containing `fragment` arrived within `timeout`.
  bool WaitForLine(std::string_view fragment, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Through a pidfd: once the child has been reaped nothing is sent, even
  // when its pid belongs to another process by now.
  void Signal(int signal) const;
  // The exit status, minus the signal number when a signal ended it, none
  // when it still ran at the deadline; once reaped, the same answer again.
  std::optional<int> WaitForExit(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Every line read so far (all of them once WaitForExit returned).
  std::vector<std::string> Lines() const;
  std::string Text() const;

 private:
  void ReadLoop(int fd);
  bool HasLine(std::string_view fragment) const;
  // Kills the unreaped child with its tree, children first, and its group.
  void EndTree();
  // Joins the reader once it read to the end, or after kLeftoverStderrLimit.
  void FinishReading();

  pid_t pid_ = -1;
  std::optional<std::string> start_token_;
  UniqueFd pidfd_;
  // Written to stop the reader before its pipe's end.
  UniqueFd stop_reading_;
  bool reaped_ = false;
  std::optional<int> exit_;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  bool eof_ = false;
};

// The current environment with `overrides` applied; none removes the
// variable.
std::map<std::string, std::string> EnvironmentWith(
    const std::map<std::string, std::optional<std::string>>& overrides);

// The environment of a daemon started by a test: home, configuration,
// daemons directory and TMPDIR under `root`, a server URL nobody answers, and none of
// the variables that change start-up (supervision, test doubles, consent
// seeds, an expected server, machine credentials). `extra` is applied last.
std::map<std::string, std::string> IsolatedDaemonEnvironment(
    const std::filesystem::path& root, const std::map<std::string, std::optional<std::string>>& extra = {});

// A daemon named `name` in `root`'s isolated environment that signs in to
// the server at `server_url` as "machine-<name>" (secret "secret-<name>")
// and ticks its spool drain every two seconds.
DaemonProcessOptions DrainingDaemonOptions(const std::filesystem::path& root, const std::string& server_url,
                                           const std::string& name);

// A daemon named `name` in `root`'s isolated environment that records
// terminal sessions for the server at `server_url` (DRAV_DAEMON_RECORDING,
// no watcher directory of the machine's); `extra` is applied last.
DaemonProcessOptions RecordingDaemonOptions(const std::filesystem::path& root, const std::string& server_url,
                                            const std::string& name,
                                            const std::map<std::string, std::optional<std::string>>& extra = {});

// The test server binary `program` running its demo of `vendor` in `repo`
// on a port of its choice, written to `port_file`; `extra` goes after.
DaemonProcessOptions DemoServerOptions(const std::string& program, const std::filesystem::path& port_file,
                                       const std::string& vendor, const std::filesystem::path& repo,
                                       std::vector<std::string> extra = {});
// The port a test server wrote to `port_file`, once it says it listens;
// empty when it never did.
std::string ListeningPort(DaemonProcess& server, const std::filesystem::path& port_file);

}  // namespace drav::testing_support
