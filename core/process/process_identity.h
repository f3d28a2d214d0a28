#pragma once

// Recognising a hosted agent's process across daemon runs: whether a pid is
// alive, what its environment says, and ending it only when its start token
// still proves it is the process that was recorded.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/contracts/agent_pid_record.h"
#include "core/logging/log.h"

namespace drav {

// The environment variables every hosted agent's child carries, so that a
// later daemon run can find it by scanning processes.
inline constexpr std::string_view kAgentIdMarker = "DRAV_AGENT_ID";
inline constexpr std::string_view kDaemonIdMarker = "DRAV_DAEMON_ID";
inline constexpr std::string_view kDaemonEpochMarker = "DRAV_DAEMON_EPOCH";

struct ProcessIdentity {
  // False for a pid below 1. Otherwise signal 0 decides: ESRCH is dead, a
  // permission error alive. An unreaped zombie counts as dead: it can never
  // be ended by a signal and would otherwise stay "alive" for ever.
  static bool IsAlive(pid_t pid);

  // The value of `name` in the process's environment, or none when the
  // process, its environment or the variable cannot be found.
  static std::optional<std::string> ReadAgentEnv(pid_t pid, std::string_view name);

  // The whole environment block of a process (NUL-separated "NAME=value"),
  // or none when it cannot be read. Reads are capped (kMaxEnvironmentBytes).
  static std::optional<std::string> ReadEnvironment(pid_t pid);
  // The same, with the reason it could not be read in `why`: ESRCH for a
  // process without memory of its own (on its way out).
  static std::optional<std::string> ReadEnvironment(pid_t pid, std::error_code& why);
  static constexpr size_t kMaxEnvironmentBytes = size_t{8} << 20;

  // The value of the first entry of `block` that starts with `name` and "=";
  // a variable whose name merely begins with `name` does not match.
  static std::optional<std::string> FindEnvValue(std::string_view block, std::string_view name);

  // The live processes of the machine owned by `uid`, in /proc order.
  static std::vector<pid_t> EnumeratePids(uid_t uid);

  // The kernel's short command name of a process (/proc/<pid>/comm, at most
  // 15 bytes), or none when it cannot be read.
  static std::optional<std::string> CommandName(pid_t pid);
};

enum class PidClassification { kGone = 0, kSameProcess = 1, kPidReused = 2, kUncomparable = 3 };

// Stateless; the functions may run concurrently for different pids. Nothing
// here ever signals a pid whose start token does not match or cannot be
// compared.
struct ProcessReaper {
  static constexpr std::chrono::seconds kGrace{5};
  static constexpr std::chrono::seconds kKillWait{5};
  static constexpr std::chrono::milliseconds kPollStep{250};

  static PidClassification Classify(pid_t pid, std::string_view token);
  // SIGKILL when forced, else SIGTERM, only while `pid` still carries
  // `token`: to its process group (a group id cannot change hands while its
  // leader lives) and, when it leads none, to the process alone through a
  // pidfd. Nothing for a pid below 1.
  static void SignalGroup(pid_t pid, std::string_view token, bool force);

  // Whether the recorded process is gone afterwards.
  static boost::asio::awaitable<bool> ReapByRecordAsync(const AgentPidRecord& record, const Logger& logger,
                                                        const Clock& clock, CancelToken cancel);
  // TERM, up to kGrace, then KILL, up to kKillWait. Whether the process is
  // confirmed gone; an uncomparable identity answers false unsignalled.
  static boost::asio::awaitable<bool> KillConfirmAsync(pid_t pid, std::string token, std::string agent_id,
                                                       const Logger& logger, const Clock& clock, CancelToken cancel);
  // Classifies every kPollStep until gone or `timeout` worth of steps passed
  // (counted, not measured).
  static boost::asio::awaitable<bool> PollForConfirmedDeathAsync(pid_t pid, std::string token,
                                                                 std::chrono::nanoseconds timeout, const Clock& clock,
                                                                 CancelToken cancel);
};

}  // namespace drav
