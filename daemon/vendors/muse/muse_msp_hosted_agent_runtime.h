#pragma once

// The hosted runtime of one Muse agent: one `muse serve` child spoken to
// over the Muse host protocol. From its start it runs one read loop (each
// answer to its request, each notification applied, the host's two
// requests acknowledged) and the session handshake; it delivers input as
// turns and steers, relays the host's approvals and questions, and is
// stopped gracefully (its turn cancelled, its input closed), terminated or
// disposed. An unattended reviewer that cannot go on stops itself through
// its reap gate.
//
// Loop-only: every member runs on the executor given to Start, so the
// state needs no lock; waiters resume through posts, never inside the read
// loop. Every wait runs on the injected clock. Call DisposeAsync before
// dropping the last reference.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/async/completion.h"
#include "core/base/error.h"
#include "core/base/shared.h"
#include "core/logging/log.h"
#include "core/process/reap_verdict_gate.h"
#include "daemon/runtimes/hosted_agent_runtime.h"
#include "daemon/vendors/muse/muse_host_prompts.h"
#include "daemon/vendors/muse/muse_msp_child.h"
#include "daemon/vendors/muse/muse_msp_requests.h"
#include "daemon/vendors/muse/muse_session_handshake.h"
#include "daemon/vendors/muse/muse_turn_input.h"
#include "daemon/vendors/muse/muse_turn_state.h"

namespace drav {

class IAcpActivity;
class IAcpInteractionRoute;
class MuseMspHostedAgentRuntime;

// What the launch does once its runtime is released (the session's end
// relayed, its marker kept or deleted).
class IMuseRuntimeDisposal {
 public:
  virtual ~IMuseRuntimeDisposal() = default;
  virtual boost::asio::awaitable<void> OnRuntimeDisposedAsync(const MuseMspHostedAgentRuntime& runtime) = 0;
};

// The collaborators of one runtime, each held for its life.
struct MuseRuntimeParts {
  Shared<IAcpInteractionRoute> route;
  Shared<IAcpActivity> activity;
  Shared<IMuseRuntimeDisposal> disposal;
};

class MuseMspHostedAgentRuntime final : public IHostedAgentRuntime,
                                        public std::enable_shared_from_this<MuseMspHostedAgentRuntime>,
                                        private ILaunchWindow,
                                        private IMuseReviewerReap {
 public:
  static constexpr std::chrono::seconds kDefaultRequestDeadline{30};
  static constexpr std::chrono::seconds kStopGrace{3};
  static constexpr std::chrono::seconds kDisposeBudget{5};

  static constexpr LogMessage kLogHandleFailed{1498789960, LogLevel::kDebug, "HandleFailed",
                                               "Muse: failed to handle {Method} (agentId={AgentId})."};
  static constexpr LogMessage kLogPumpEnded{1498789961, LogLevel::kDebug, "PumpEnded",
                                            "Muse: the read pump ended unexpectedly (agentId={AgentId}). {Error}"};
  static constexpr LogMessage kLogCancelNotWritten{
      1498789962, LogLevel::kDebug, "StopCancelNotWritten",
      "Muse: the graceful stop's turn/cancel was not written (agentId={AgentId}). {Error}"};
  static constexpr LogMessage kLogNotClosed{1498789963, LogLevel::kDebug, "HostNotClosed",
                                            "Muse: the host did not close within the stop grace (agentId={AgentId})."};
  static constexpr LogMessage kLogEndingReviewer{
      1498789964, LogLevel::kWarning, "EndingReviewer",
      "Muse: ending the unattended reviewer, which cannot continue (agentId={AgentId})."};
  static constexpr LogMessage kLogBackgroundOverran{
      1498789965, LogLevel::kDebug, "BackgroundOverran",
      "Muse: background work did not finish within the dispose budget (agentId={AgentId})."};
  static constexpr LogMessage kLogCancelFailed{1498789966, LogLevel::kDebug, "CancelTurnFailed",
                                               "Muse: failed to cancel the running turn (agentId={AgentId}). {Error}"};
  static constexpr LogMessage kLogKeyIgnored{1498789967, LogLevel::kDebug, "KeyIgnored",
                                             "Muse runtime ignoring SendSpecialKeyAsync({Key})."};

  // Starts the read loop, then the handshake. `request_deadline` is the
  // factory's span, else 30 s.
  static Shared<MuseMspHostedAgentRuntime> Start(boost::asio::any_io_executor executor,
                                                 std::unique_ptr<LineProtocolChild> process,
                                                 MuseSessionSettings settings, MuseRuntimeParts parts,
                                                 const Clock& clock, Logger logger,
                                                 std::optional<std::chrono::nanoseconds> request_deadline);

  // Only Start holds the key, so a runtime is never made without its pumps.
  class StartKey {
    friend class MuseMspHostedAgentRuntime;
    StartKey() = default;
  };
  MuseMspHostedAgentRuntime(StartKey key, boost::asio::any_io_executor executor,
                            std::unique_ptr<LineProtocolChild> process, MuseSessionSettings settings,
                            MuseRuntimeParts parts, const Clock& clock, Logger logger,
                            std::chrono::nanoseconds request_deadline);
  ~MuseMspHostedAgentRuntime() override;

  // Set once the session is ready; failed with the reason it never was.
  const Completion<Done>& SessionReady() const { return handshake_.Ready(); }
  const MuseSessionHandshake& SessionHandshake() const { return handshake_; }
  std::string LaunchSessionId() const { return handshake_.LaunchSessionId(); }
  const ReapVerdictGate& ReapGate() const { return reap_gate_; }
  const LineProtocolChild& Process() const { return *process_; }
  const MuseTurnState& Turns() const { return turns_; }
  // Completes when the runtime entered its terminal state.
  const Completion<Done>& Ended() const { return ended_; }
  // The launch's first prompt: a deadline expiry is an error.
  boost::asio::awaitable<Result<void>> SendFirstPromptAsync(std::string text);
  // One line the host wrote, as the read loop hands it over: parsed once,
  // then taken as an answer, applied as a notification or acknowledged as a
  // request; a line that is no JSON object is passed over.
  void HandleHostLine(std::string_view line);

  // IHostedAgentRuntime
  std::string Vendor() const override { return "muse"; }
  std::string RuntimeTransport() const override { return "pty"; }
  int Pid() const override;
  bool HasExited() const override;
  std::optional<int> ExitCode() const override;
  std::optional<TerminationVerdict> ReadTerminationVerdict() const override { return reap_gate_.ReadVerdict(); }
  boost::asio::awaitable<void> WaitForEndAsync(CancelToken cancel) override;
  boost::asio::awaitable<Result<void>> SendUserInputAsync(std::string text) override;
  boost::asio::awaitable<Result<void>> SendUserInputAndWaitForWriteAsync(std::string text) override;
  boost::asio::awaitable<void> WaitForTurnIdleAsync(CancelToken cancel) override;
  boost::asio::awaitable<Result<void>> SendSpecialKeyAsync(std::string key) override;
  boost::asio::awaitable<void> RequestGracefulStopAsync() override;
  boost::asio::awaitable<void> WaitForExitAsync(std::optional<std::chrono::nanoseconds> limit) override;
  boost::asio::awaitable<void> TerminateAsync(std::optional<std::chrono::nanoseconds> grace) override;
  boost::asio::awaitable<void> DisposeAsync() override;

 private:
  bool IsOpen() const override { return !turn_completed_; }
  void StartReap(std::string reason) override;

  boost::asio::awaitable<Result<void>> RunPumpAsync();
  void HandleFrame(MuseMspFrame frame);
  void Dispatch(const std::string& method, const std::optional<json::JsonElement>& params);
  void OnTurnCompleted(const std::optional<json::JsonElement>& params);
  void EnterTerminal();
  boost::asio::awaitable<Result<void>> RunSelfStopAsync();
  boost::asio::awaitable<void> StopHostAsync(std::chrono::nanoseconds wait);

  const boost::asio::any_io_executor executor_;
  std::unique_ptr<LineProtocolChild> process_;
  const MuseSessionSettings settings_;
  MuseRuntimeParts parts_;
  const Clock& clock_;
  Logger logger_;
  CancelSource lifetime_;
  Completion<Done> ended_;
  ReapVerdictGate reap_gate_;
  ReapVerdictGate::Task reap_task_;
  MuseBackgroundWork work_;
  MuseMspRequests requests_;
  MuseTurnState turns_;
  MuseSessionHandshake handshake_;
  MuseHostPrompts prompts_;
  MuseTurnInput input_;
  bool terminal_ = false;
  bool turn_completed_ = false;
  bool disposed_ = false;
};

}  // namespace drav
