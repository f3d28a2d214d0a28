#pragma once

// What the agent orchestrator needs of the rest of the daemon, as narrow
// ports: the hub's reports, the consent gate, the launch pipeline and the
// parts built separately. The host connects each port (tests connect
// fakes); a port left empty takes the default its comment gives.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/async/cancellation.h"
#include "core/async/completion.h"
#include "core/base/error.h"
#include "core/contracts/agent_report_records.h"
#include "core/contracts/daemon_registration_records.h"
#include "core/contracts/launch_command_records.h"
#include "daemon/hub/command_lane.h"
#include "daemon/hub/daemon_registration.h"
#include "daemon/hub/hub_reports.h"
#include "daemon/permissions/launch_consent_engine.h"
#include "daemon/runtimes/terminal_output_buffer.h"

namespace drav {

class AgentInstance;
class LaunchHold;

// The orchestrator's reports to the server, as the hub connection sends
// them. Every call is best effort: a failure is answered, never thrown.
class IOrchestratorHub {
 public:
  virtual ~IOrchestratorHub() = default;
  virtual boost::asio::awaitable<Result<void>> LaunchFailedAsync(LaunchFailed report) = 0;
  virtual boost::asio::awaitable<Result<void>> AgentStatusChangedAsync(AgentStatusChanged report) = 0;
  virtual boost::asio::awaitable<Result<EndAgentSessionResult>> EndAgentSessionAsync(std::string agent_id) = 0;
  virtual boost::asio::awaitable<Result<void>> AgentUnregisteredAsync(AgentUnregistered report) = 0;
  virtual boost::asio::awaitable<Result<void>> DaemonStatusReportAsync(DaemonStatusReport report) = 0;
  virtual boost::asio::awaitable<Result<void>> ShutdownReportAsync(ShutdownReport report) = 0;
  // Queued for posting; never waits.
  virtual void EnqueueRunStopped(const std::string& agent_id, AgentRunStopped event) = 0;
  // Forgets the agent's ACP session binding, so a reconnect does not
  // announce it again.
  virtual void RemoveAcpSessionBinding(const std::string& agent_id) = 0;
};

struct LaunchConsentDecision {
  bool allowed = false;
  std::string reason;
  std::string source;
};

class ILaunchConsent {
 public:
  virtual ~ILaunchConsent() = default;
  // The error "cancelled" when `cancel` fired first.
  virtual boost::asio::awaitable<Result<LaunchConsentDecision>> DecideAsync(std::string agent_id,
                                                                            LaunchConsentRequest request,
                                                                            CancelToken cancel) = 0;
};

// The launch pipeline after admission: reserves capacity, starts the
// runtime, publishes the agent through its reservation and hands it to the
// output pump, whose end calls FinalizeAgentRunAsync. `on_agent` is called
// as soon as the agent record exists. A cancellation of `cancel` ends it
// with the error "cancelled".
using AgentCallback = std::function<void(const std::shared_ptr<AgentInstance>&)>;

class ILaunchPipeline {
 public:
  virtual ~ILaunchPipeline() = default;
  virtual boost::asio::awaitable<Result<CommandOutcome>> LaunchAdmittedAsync(LaunchAgentCommand command,
                                                                             LaunchConsentDecision consent,
                                                                             LaunchHold& hold, CancelToken cancel,
                                                                             AgentCallback on_agent) = 0;
  // A resume of a session in its own directory (`directory` is authorised).
  // None: the pipeline cannot resume in place, and the launch is refused.
  virtual std::optional<boost::asio::awaitable<Result<CommandOutcome>>> LaunchInPlaceAsync(
      LaunchAgentCommand command, std::string directory, LaunchConsentDecision consent, LaunchHold& hold,
      CancelToken cancel, AgentCallback on_agent) {
    (void)command, (void)directory, (void)consent, (void)hold, (void)cancel, (void)on_agent;
    return std::nullopt;
  }
};

// The session recorder, when the daemon records sessions.
class IAgentRecorder {
 public:
  virtual ~IAgentRecorder() = default;
  virtual boost::asio::awaitable<void> FinishAgentAsync(std::string agent_id, std::chrono::nanoseconds budget) = 0;
  // `pending_resume` answers whether an agent will be resumed.
  virtual boost::asio::awaitable<void> StopAsync(std::function<bool(const std::string&)> pending_resume) = 0;
  virtual boost::asio::awaitable<void> DisposeAsync() = 0;
};

// The end-of-run checks and records. Each left empty takes the piece built
// beside the orchestrator (see the member); tests put fakes in their place.
struct RunEndSeams {
  // Whether the run ended during start-up. Empty: IsStartupFailure (no
  // output, or the last output less than 2 s after creation).
  std::function<bool(std::chrono::system_clock::time_point created_at,
                     std::chrono::system_clock::time_point last_output_at, bool has_received_output)>
      is_startup_failure;
  // The screen text of the output buffer. Empty: ExtractTerminalText.
  std::function<std::string(const TerminalOutputBuffer&)> extract_terminal_text;
  // Removes secrets from a start-up failure's screen text; the cap to the
  // last 500 UTF-16 units is applied after it (RedactAndCapScreenText).
  // Empty: the screen text is never used, and the reason is the exit-code
  // text.
  std::function<std::string(std::string_view)> redact_launch_failure;
  // Stores the failed-launch record. Empty: PersistFailedLaunchLog into the
  // options' failed_launch_directory (none stored without one).
  std::function<void(AgentInstance&, const std::string& reason)> persist_failed_launch;
  // Starts a status send of the agent (the runtime's verdict gate and the
  // ordering are the sender's); none when no send was started. Asked only
  // when the orchestrator's own verdict check lets the status through.
  // Empty: the orchestrator sends AgentStatusChanged itself.
  std::function<std::optional<Completion<Done>>(AgentInstance&, std::string status, std::optional<std::string> detail)>
      try_send_status;
};

// Activity readings of an agent's activity clock for the status rows (by
// default the clock's own: ReadActivityClock).
struct ActivityReading {
  std::optional<uint64_t> activity_seq;
  std::optional<uint64_t> idle_for_ms;
  std::optional<bool> turn_in_flight;
  std::optional<std::string> launch_stage;
};

}  // namespace drav
