#pragma once

// The hosted runtime of a Codex agent driven over `codex app-server`: one
// child speaking JSON-RPC lines on its standard streams (the link), one
// Codex thread (the thread). Start brings the child up ("initialize"),
// makes sure the tool's Codex hooks are present and trusted (restarting the
// child once with a trust override when they can be seeded), starts or
// resumes the thread, queues the launch prompt (held until
// BeginFirstTurnAsync when the launch asks for it) and publishes the
// child's skills as commands. Everything else is the link's or the
// thread's: this class puts them together behind IHostedAgentRuntime and
// IAcpTranscriptSource.
//
// The runtime has no terminal: its output stream yields nothing and ends
// when the session ends (the child's connection ended, the transcript
// forwarder stalled, or disposal). It never respawns a child outside the
// one hook-trust restart.
//
// Loop-only: every member runs on the executor given to the constructor.
// Every delay and bound runs on the injected clock. Call DisposeAsync
// before destroying it.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/async/completion.h"
#include "core/async/spawn.h"
#include "core/base/error.h"
#include "core/json/values.h"
#include "core/logging/log.h"
#include "daemon/acp/acp_child_process.h"
#include "daemon/runtimes/hosted_agent_commands_relay.h"
#include "daemon/runtimes/hosted_agent_runtime.h"
#include "daemon/vendors/codex/codex_app_server_launch.h"
#include "daemon/vendors/codex/codex_app_server_link.h"
#include "daemon/vendors/codex/codex_app_server_runtime_options.h"
#include "daemon/vendors/codex/codex_app_server_thread.h"

namespace drav {

class CodexAppServerRuntime final : public IHostedAgentRuntime,
                                    public IAcpTranscriptSource,
                                    private ICodexAppServerRequests {
 public:
  static constexpr std::chrono::seconds kGracefulInterruptWait{5};
  // The start's failure when the handshake outlived the launch deadline.
  static constexpr std::string_view kLaunchStageTimeoutCode = "codex_launch_stage_timeout";

  CodexAppServerRuntime(boost::asio::any_io_executor executor, CodexAppServerLaunch launch,
                        CodexAppServerRuntimeParts parts, const Clock& clock, CodexAppServerRuntimeOptions options);
  CodexAppServerRuntime(const CodexAppServerRuntime&) = delete;
  CodexAppServerRuntime& operator=(const CodexAppServerRuntime&) = delete;
  ~CodexAppServerRuntime() override;

  // Once. Fails with the failing step's error, or with
  // kLaunchStageTimeoutCode naming the stage not reached when the child
  // did not answer up to its thread within the launch deadline; the caller
  // disposes.
  boost::asio::awaitable<Result<void>> StartAsync(CancelToken cancel);

  // The reason of a start past its deadline at `stage`.
  static std::string LaunchStageTimeout(std::string_view stage, std::chrono::nanoseconds deadline);

  // IHostedAgentRuntime
  std::string Vendor() const override { return "codex"; }
  std::string RuntimeTransport() const override { return "app-server"; }
  std::optional<std::string> VendorResumeToken() const override { return thread_.ThreadId(); }
  int Pid() const override;
  bool HasExited() const override;
  std::optional<int> ExitCode() const override;
  boost::asio::awaitable<void> WaitForEndAsync(CancelToken cancel) override;
  boost::asio::awaitable<Result<void>> SendUserInputAsync(std::string text) override;
  boost::asio::awaitable<Result<void>> SendUserInputAndWaitForWriteAsync(std::string text) override;
  boost::asio::awaitable<InputAdmissionResult> SendDispatchedInputAsync(std::string text,
                                                                        json::Guid dispatch_id) override;
  CompactionStart StartCompaction(json::Guid dispatch_id) override;
  boost::asio::awaitable<void> WaitForTurnIdleAsync(CancelToken cancel) override;
  bool RequiresSourceClaimBeforeFirstTurn() const override {
    return options_.requires_source_claim_before_first_turn;
  }
  boost::asio::awaitable<void> BeginFirstTurnAsync(CancelToken cancel) override;
  boost::asio::awaitable<Result<void>> SendSpecialKeyAsync(std::string) override { co_return Result<void>(); }
  void OnCommandsAvailable(Shared<IHostedAgentCommandsListener> listener) override;
  boost::asio::awaitable<void> RequestGracefulStopAsync() override;
  boost::asio::awaitable<void> WaitForExitAsync(std::optional<std::chrono::nanoseconds> limit) override;
  boost::asio::awaitable<void> TerminateAsync(std::optional<std::chrono::nanoseconds> grace) override;
  boost::asio::awaitable<void> DisposeAsync() override;

  // IAcpTranscriptSource
  std::optional<std::string> AcpSessionId() const override { return thread_.ThreadId().value_or(""); }
  std::optional<std::string> Cwd() const override { return launch_.cwd; }
  std::optional<std::string> ResolvedModel() const override { return thread_.ResolvedModel(); }
  // A resumed thread is a new session to the server's binding: the
  // runtime's own source claim opens its first turn.
  bool Reopened() const override { return false; }
  boost::asio::awaitable<std::optional<AcpEventEnvelope>> ReadEnvelopeAsync(CancelToken cancel) override;
  std::optional<AcpEventEnvelope> TryReadEnvelope() override;

  // Observations, for the factory, status and tests.
  const std::optional<std::string>& ThreadId() const { return thread_.ThreadId(); }
  // Completes once the session ended (connection, stall or disposal).
  Completion<Done> Exited() const { return thread_.Exited(); }
  int32_t ChildrenStarted() const { return link_.ChildrenStarted(); }
  // Open approval cards: a compaction is refused while one waits.
  int32_t OpenApprovalCards() const { return thread_.OpenApprovalCards(); }

 private:
  // From the spawn to the thread; `stage` follows the stage awaited.
  boost::asio::awaitable<Result<void>> HandshakeAsync(std::string& stage, CancelToken cancel);
  // The thread's requests go to the link's current child.
  boost::asio::awaitable<Result<json::JsonElement>> RequestAsync(std::string method, json::JsonElement params,
                                                                 CancelToken cancel) override;

  const boost::asio::any_io_executor executor_;
  const CodexAppServerLaunch launch_;
  const CodexAppServerRuntimeParts parts_;
  const Clock& clock_;
  const CodexAppServerRuntimeOptions options_;
  Logger logger_;

  CancelSource lifetime_;
  HostedAgentCommandsRelay commands_;
  CodexAppServerThread thread_;
  CodexAppServerLink link_;
  bool started_ = false;
  bool disposed_ = false;
  // Last: its tasks use the members above.
  TaskScope tasks_;
};

}  // namespace drav
