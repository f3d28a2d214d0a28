#pragma once

// Test doubles for what the daemon's hub connection hands the server's
// commands and requests to, and a counter of its link events.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/wire/reviewer_model_records.h"
#include "daemon/hub/agent_report_client.h"
#include "daemon/hub/registration_client.h"
#include "daemon/hub/server_commands.h"
#include "daemon/hub/server_connection_interface.h"
#include "daemon/hub/server_request_answerers.h"

namespace drav::testing_support {

// Answers as a daemon without checkouts, reviewer models or borrowable
// directories.
class NoLocalSources final : public ILocalSourceRequests {
 public:
  boost::asio::awaitable<ReviewerModelResolveResponseV1> ResolveReviewerModelAsync(
      ReviewerModelResolveRequestV1 request) override {
    co_return AnswerReviewerModelRequest(request, std::nullopt);
  }
  boost::asio::awaitable<Result<std::vector<std::string>>> FindRepoForRemoteAsync(FindRepoForRemoteRequest) override {
    co_return std::vector<std::string>{};
  }
  boost::asio::awaitable<BorrowProbeResult> ProbeBorrowSourceAsync(std::string) override {
    co_return BorrowProbeResult{.can_borrow = false, .reason = std::string(ServerRequestDefaults::kNoHandler)};
  }
};

// No headless prompt runner: a prompt is answered "no handler" without
// starting, a cancel does nothing.
class NoHeadlessPromptRunner final : public IHeadlessPromptRequests {
 public:
  boost::asio::awaitable<HeadlessPromptResponse> RunAsync(RunHeadlessPromptArgs) override {
    co_return ServerRequestDefaults::HeadlessPrompt();
  }
  boost::asio::awaitable<void> CancelAsync(CancelHeadlessPromptArgs) override { co_return; }
};

// The vendors advertised for headless prompts, as a test sets them; none
// until it does.
class ScriptedHeadlessVendors final : public IHeadlessVendorSource {
 public:
  std::vector<std::string> vendors;
  std::vector<std::string> HeadlessVendors() const override { return vendors; }
};

// A daemon whose people disabled no session.
class NoDisabledSessions final : public IDisabledSessionCheck {
 public:
  bool RanDisabledSession(std::string_view, std::optional<std::string_view>) const override { return false; }
};

// Evaluation requests that find no runner: each gets the fixed answer of
// ServerRequestDefaults ("no handler"), a cancel does nothing.
class NoEvaluationRunner final : public IEvaluationRequests {
 public:
  boost::asio::awaitable<PrepareResult> PrepareAsync(PrepareEvalCommand) override {
    co_return ServerRequestDefaults::Prepare();
  }
  boost::asio::awaitable<QuestionResult> RunQuestionAsync(RunQuestionCommand) override {
    co_return ServerRequestDefaults::Question();
  }
  boost::asio::awaitable<FinalizeResult> FinalizeAsync(FinalizeEvalCommand) override {
    co_return ServerRequestDefaults::Finalize();
  }
  boost::asio::awaitable<void> CancelAsync(CancelEvalCommand) override { co_return; }
  boost::asio::awaitable<QuestionResultV2> RunQuestionV2Async(RunQuestionCommand command) override {
    co_return ServerRequestDefaults::QuestionV2(command);
  }
  boost::asio::awaitable<FinalizeResult> FinalizeV2Async(FinalizeEvalV2Command) override {
    co_return ServerRequestDefaults::Finalize();
  }
};

// The services a connection under test answers with: the null objects,
// and `local` (default: NoLocalSources).
inline ServerRequestAnswerers TestRequestAnswerers(
    std::optional<Shared<ILocalSourceRequests>> local = std::nullopt,
    std::optional<Shared<IHeadlessPromptRequests>> headless = std::nullopt) {
  return ServerRequestAnswerers{.evaluations = MakeShared<NoEvaluationRunner>(),
                                .headless_prompts = headless.value_or(MakeShared<NoHeadlessPromptRunner>()),
                                .local_sources = local.value_or(MakeShared<NoLocalSources>())};
}

// Counts the link's events; read from any thread.
class CountingLinkObserver final : public IHubLinkObserver {
 public:
  void ConnectionLost() override { ++lost; }
  void Registered() override { ++registered; }
  void SignInChanged() override { ++sign_in_changed; }
  void NameInUse() override { ++name_in_use; }

  std::atomic<int> lost{0};
  std::atomic<int> registered{0};
  std::atomic<int> sign_in_changed{0};
  std::atomic<int> name_in_use{0};
};

// Steering commands handed to the test's functions; one left empty takes
// its command and does nothing.
struct ScriptedSteering final : IServerSteeringCommands {
  std::function<boost::asio::awaitable<void>(SendInputCommand)> input;
  std::function<boost::asio::awaitable<void>(SendRawInputCommand)> raw_input;
  std::function<boost::asio::awaitable<void>(std::string, std::string)> special_key;
  std::function<boost::asio::awaitable<void>(ResizeTerminalCommand)> resize;
  std::function<boost::asio::awaitable<void>(CompactAgentCommand)> compact;

  boost::asio::awaitable<void> SendInputAsync(SendInputCommand command) override {
    if (input) co_await input(std::move(command));
  }
  boost::asio::awaitable<void> SendRawInputAsync(SendRawInputCommand command) override {
    if (raw_input) co_await raw_input(std::move(command));
  }
  boost::asio::awaitable<void> SendSpecialKeyAsync(std::string agent_id, std::string key) override {
    if (special_key) co_await special_key(std::move(agent_id), std::move(key));
  }
  boost::asio::awaitable<void> ResizeTerminalAsync(ResizeTerminalCommand command) override {
    if (resize) co_await resize(std::move(command));
  }
  boost::asio::awaitable<void> CompactAgentAsync(CompactAgentCommand command) override {
    if (compact) co_await compact(std::move(command));
  }
};

// Agent commands handed to the test's functions, likewise.
struct ScriptedAgentCommands final : IServerAgentCommands {
  std::function<boost::asio::awaitable<void>(LaunchAgentCommand)> launch;
  std::function<void(const AckProcessedPrefix&)> prefix;
  std::function<boost::asio::awaitable<void>(std::optional<std::string>)> status_report;

  boost::asio::awaitable<void> LaunchAgentAsync(LaunchAgentCommand command) override {
    if (launch) co_await launch(std::move(command));
  }
  boost::asio::awaitable<void> StopAgentAsync(std::string) override { co_return; }
  boost::asio::awaitable<void> StopAgentV2Async(StopAgentV2) override { co_return; }
  void OnAckProcessedPrefix(const AckProcessedPrefix& acked) override {
    if (prefix) prefix(acked);
  }
  void OnAckResolvedCandidates(const AckResolvedCandidates&) override {}
  boost::asio::awaitable<void> StatusReportAsync(std::optional<std::string> nonce) override {
    if (status_report) co_await status_report(std::move(nonce));
  }
};

}  // namespace drav::testing_support
