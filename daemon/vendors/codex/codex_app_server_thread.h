#pragma once

// The Codex thread of an app-server runtime and everything that happens on
// it: StartThreadAsync starts or resumes the thread; inputs become turns
// (or steer the running one) through the turn input dispatcher, compactions
// are queued the same way; the child's notifications become activity, the
// thread's model and, when the launch emits a transcript, envelopes in the
// forward buffer (read through ReadEnvelopeAsync). The child's requests go
// to the approval bridge when the launch relays them to a person, and are
// declined otherwise.
//
// The session ends (Exited) when the child's connection ended, the forward
// buffer stalled or the runtime ends it; waits for an idle turn end with it.
//
// Relies on: the launch and options of its runtime, which outlive it; the
// requests on the current child; the activity clock and the policy seam.
// Loop-only; DisposeAsync before destroying it.

#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/async/completion.h"
#include "core/async/spawn.h"
#include "core/base/error.h"
#include "core/base/shared.h"
#include "core/json/values.h"
#include "core/logging/log.h"
#include "daemon/runtimes/hosted_agent_runtime.h"
#include "daemon/vendors/codex/codex_app_server_connection.h"
#include "daemon/vendors/codex/codex_app_server_launch.h"
#include "daemon/vendors/codex/codex_app_server_link.h"
#include "daemon/vendors/codex/codex_app_server_runtime_options.h"
#include "daemon/vendors/codex/codex_approval_bridge.h"
#include "daemon/vendors/codex/codex_forward_buffer.h"
#include "daemon/vendors/codex/codex_notification_mapper.h"
#include "daemon/vendors/codex/codex_submitted_inputs.h"
#include "daemon/vendors/codex/codex_turn_input_dispatcher.h"

namespace drav {

class CodexAppServerThread final : public ICodexNotificationSubscriber,
                                   public ICodexServerRequestHandler,
                                   public ICodexConnectionEndObserver,
                                   private ICodexTurnRequests,
                                   private ICodexCompactionRequests,
                                   private ICodexForwardStallObserver,
                                   private ICodexModelSource {
 public:
  static constexpr size_t kForwardCapacity = CodexForwardBuffer::kCapacity;

  CodexAppServerThread(boost::asio::any_io_executor executor, const CodexAppServerLaunch& launch,
                       const CodexAppServerRuntimeParts& parts, const Clock& clock,
                       const CodexAppServerRuntimeOptions& options, Logger logger, CancelToken lifetime,
                       ICodexAppServerRequests& requests);
  CodexAppServerThread(const CodexAppServerThread&) = delete;
  CodexAppServerThread& operator=(const CodexAppServerThread&) = delete;
  ~CodexAppServerThread() override;

  // "thread/start", or "thread/resume" of the launch's session.
  boost::asio::awaitable<Result<void>> StartThreadAsync(CancelToken cancel);
  // Queues the launch prompt, if any: held until BeginFirstTurnAsync when
  // the launch asks for it, otherwise sent before this completes.
  boost::asio::awaitable<Result<void>> QueueLaunchPromptAsync(CancelToken cancel);
  boost::asio::awaitable<Result<void>> SendUserInputAsync(std::string text);
  boost::asio::awaitable<InputAdmissionResult> SendDispatchedInputAsync(std::string text, json::Guid dispatch_id);
  boost::asio::awaitable<void> BeginFirstTurnAsync(CancelToken cancel);
  CompactionStart StartCompaction(json::Guid dispatch_id);
  // Ends as well when the session or the runtime's lifetime ends.
  boost::asio::awaitable<void> WaitForTurnIdleAsync(CancelToken cancel);
  boost::asio::awaitable<std::optional<AcpEventEnvelope>> ReadEnvelopeAsync(CancelToken cancel);
  std::optional<AcpEventEnvelope> TryReadEnvelope();

  const std::optional<std::string>& ThreadId() const { return thread_id_; }
  std::optional<std::string> CurrentTurnId() const { return dispatcher_.CurrentTurnId(); }
  const std::optional<std::string>& ResolvedModel() const { return resolved_model_; }
  int32_t OpenApprovalCards() const { return bridge_ ? bridge_->OpenApprovalCards() : 0; }

  // Completes once the session ended.
  Completion<Done> Exited() const { return exited_; }
  void End();
  // Ends the session, fails the inputs still queued and stops the tasks.
  boost::asio::awaitable<void> DisposeAsync();

  boost::asio::awaitable<void> OnNotificationAsync(AcpNotification notification, CancelToken cancel) override;
  boost::asio::awaitable<Result<std::optional<json::JsonElement>>> OnServerRequestAsync(AcpRequest request,
                                                                                      CancelToken cancel) override;
  void OnConnectionEnded() override;

 private:
  Result<Completion<Done>> Submit(std::string text, std::optional<json::Guid> dispatch_id, CancelToken cancel);
  boost::asio::awaitable<Result<CodexTurnStart>> StartTurnAsync(std::string text, CancelToken cancel) override;
  boost::asio::awaitable<Result<void>> SteerTurnAsync(std::string turn_id, std::string text,
                                                      CancelToken cancel) override;
  boost::asio::awaitable<Result<void>> CompactThreadAsync(CancelToken cancel) override;
  void OnForwardBufferStalled(std::chrono::nanoseconds stall_timeout) override;
  std::optional<std::string> CurrentModel() const override { return resolved_model_; }
  void ObserveFileChange(const std::string& method, const std::optional<json::JsonElement>& params);
  boost::asio::awaitable<void> RecordRequestedCompactionAsync();

  const boost::asio::any_io_executor executor_;
  const CodexAppServerLaunch& launch_;
  IAcpActivity& activity_;
  // None: the launch consults no policy.
  const std::optional<Shared<ICodexHostedPolicySeam>> seam_;
  const Clock& clock_;
  const CodexAppServerRuntimeOptions& options_;
  Logger logger_;
  const CancelToken lifetime_;
  ICodexAppServerRequests& requests_;

  Completion<Done> exited_;
  // Cancelled when the session ends, for waits that end with it.
  CancelSource exit_cancel_;
  std::optional<CodexApprovalBridge> bridge_;
  CodexTurnInputDispatcher dispatcher_;
  CodexNotificationMapper mapper_;
  CodexSubmittedInputs submitted_;
  CodexForwardBuffer buffer_;

  std::optional<std::string> thread_id_;
  std::optional<std::string> resolved_model_;
  std::optional<Completion<Done>> first_turn_;
  std::deque<json::Guid> pending_compactions_;
  // Last: its tasks use the members above.
  TaskScope tasks_;
};

}  // namespace drav
