#pragma once

// Plays the tool's Muse hook for a hosted session when Muse's own settings
// do not run it: `drav hook --muse --no-update-check` with the event on its
// standard input (no line feed) and the session in its environment. Never
// fails its caller: every outcome is one log line.

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/logging/log.h"
#include "core/process/process_runner.h"

namespace drav {

class Clock;

struct MuseHookEvent {
  // The tool's own program.
  std::string program_path;
  // The event object's compact JSON text.
  std::string payload;
  std::string session_id;
  std::string agent_id;
  std::optional<std::string> server_url;
  std::optional<std::string> daemon_id;
  std::optional<std::string> daemon_epoch;
};

class MuseHookRelay {
 public:
  static constexpr std::chrono::seconds kExitWait{20};
  static constexpr std::chrono::seconds kOutputWait{3};
  // The most of the hook's standard error kept for the warning.
  static constexpr size_t kMaxStderrBytes = 256 * 1024;

  static constexpr LogMessage kLogNotStarted{1498789910, LogLevel::kWarning, "HookRelayNotStarted",
                                             "Muse hook relay: drav did not start for {Event} (agentId={AgentId})."};
  static constexpr LogMessage kLogCancelled{
      1498789911, LogLevel::kInformation, "HookRelayCancelled",
      "Muse hook relay: {Event} was cancelled with its launch (agentId={AgentId})."};
  static constexpr LogMessage kLogTimedOut{
      1498789912, LogLevel::kWarning, "HookRelayTimedOut",
      "Muse hook relay: {Event} did not finish within {Seconds}s (agentId={AgentId})."};
  static constexpr LogMessage kLogOutputOpen{
      1498789913, LogLevel::kDebug, "HookRelayOutputOpen",
      "Muse hook relay: {Event} output was still open {Seconds}s after exit (agentId={AgentId})."};
  static constexpr LogMessage kLogExited{1498789914, LogLevel::kWarning, "HookRelayExited",
                                         "Muse hook relay: {Event} exited {ExitCode} (agentId={AgentId}): {Stderr}"};
  static constexpr LogMessage kLogFailed{1498789915, LogLevel::kWarning, "HookRelayFailed",
                                         "Muse hook relay: {Event} failed (agentId={AgentId}): {Error}"};

  // `clock` measures the two waits.
  MuseHookRelay(IProcessRunner& runner, const Clock& clock, Logger logger)
      : runner_(runner), clock_(clock), logger_(std::move(logger)) {}

  // `cancel` is the launch's for a session start, none for its end.
  boost::asio::awaitable<void> RelayAsync(MuseHookEvent event, CancelToken cancel = {}) const;

 private:
  IProcessRunner& runner_;
  const Clock& clock_;
  Logger logger_;
};

}  // namespace drav
