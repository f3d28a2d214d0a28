#pragma once

// The daemon's loopback HTTP endpoint for the hosted agents' vendor hooks.
// It listens on 127.0.0.1 only, at a port the system chose, and answers only
// under its secret tokens: its own per-run token, one token per hosted agent
// ("http://127.0.0.1:<port>/<token>" is the base URL the launchers hand to
// that agent's hooks) and the reviewers' tokens. A request under any other
// first path segment is answered 404 before any route sees it; one whose
// Host is not "127.0.0.1" with the bridge's port (a page of another site
// resolving to loopback), or whose loopback peer belongs to another user, is
// answered 403. Every request is its own task; stopping clears accepting
// first (later requests get 503), drains the handlers for up to 2 s and
// closes the listener. Loop-only.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/async/spawn.h"
#include "core/base/error.h"
#include "core/base/shared.h"
#include "core/logging/log.h"
#include "daemon/permissions/hook_lifecycle_routes.h"
#include "daemon/permissions/hook_permission_requests.h"
#include "daemon/permissions/loopback_port_source.h"
#include "daemon/permissions/permission_bridge_address.h"
#include "daemon/permissions/permission_hooks.h"
#include "daemon/permissions/reviewer_grants.h"

namespace drav {

class LocalPermissionBridge final : public IPermissionBridgeAddress {
 public:
  static constexpr int kBindAttempts = 15;
  static constexpr size_t kTokenLength = 32;
  static constexpr size_t kHookBodyCap = 135168;
  static constexpr size_t kFlowBodyCap = 1048576;
  static constexpr std::string_view kReviewContextRoute = "/review-context/workspace-mcp-configs";
  static constexpr std::string_view kFlowResultRoute = "/flow-result";
  static constexpr std::string_view kFlowMessageRoute = "/flow-message";
  static constexpr std::string_view kFlowResultPath = "/api/flows/reviewer/result";
  static constexpr std::string_view kFlowMessagePath = "/api/flows/participant/message";
  // The request line and headers together.
  static constexpr size_t kHeadCap = 16384;
  static constexpr std::chrono::seconds kReadDeadline{2};
  static constexpr std::chrono::seconds kWriteDeadline{2};
  static constexpr std::chrono::seconds kDrainLimit{2};
  static constexpr std::chrono::milliseconds kDrainPoll{10};
  // Connections that send no request (a port scan, a client that gave up)
  // are logged together, at most one line per interval.
  static constexpr std::chrono::seconds kIdleSummaryInterval{60};

  static constexpr LogMessage kLogBridgeStarted{1180344101, LogLevel::kInformation, "LogBridgeStarted",
                                                "Local permission bridge listening on {BaseUrl}"};
  static constexpr LogMessage kLogBindRetry{
      1180344102, LogLevel::kWarning, "LogBindRetry",
      "Local permission bridge bind attempt {Attempt} on port {Port} failed: {Reason} — retrying"};
  static constexpr LogMessage kLogBridgeHandlerError{1180344103, LogLevel::kWarning, "LogBridgeHandlerError",
                                                     "Permission bridge handler error: {Error}"};
  static constexpr LogMessage kLogIdleConnections{
      1180344105, LogLevel::kWarning, "LogIdleConnections",
      "Permission bridge: {Count} connection(s) sent no request within 2 s since the last such note"};
  static constexpr LogMessage kLogDisposeFailed{1180344104, LogLevel::kWarning, "LogDisposeFailed",
                                                "Permission bridge shutdown failed; continuing teardown: {Error}"};

  // What the routes answer with; every part is required and must outlive
  // the bridge.
  struct Parts {
    PermissionPromptBroker& broker;
    IPermissionDecisionLog& decisions;
    IPermissionRequestServer& server;
    const IHookPolicySeams& seams;
    IPolicyDecisionEvents& events;
  };

  // `clock` must outlive the bridge.
  LocalPermissionBridge(boost::asio::any_io_executor executor, Logger logger, Shared<ILoopbackPortSource> ports,
                        const Clock& clock, Parts parts);
  ~LocalPermissionBridge();
  LocalPermissionBridge(const LocalPermissionBridge&) = delete;
  LocalPermissionBridge& operator=(const LocalPermissionBridge&) = delete;

  // Binds a loopback port (15 attempts, 10-59 ms apart) and starts
  // accepting: from then on the hooks' notifications and attributions go to
  // `hooks`, which outlives the bridge. A bridge starts once; a second start
  // fails.
  boost::asio::awaitable<Result<void>> StartAsync(IPermissionHooks& hooks, CancelToken cancel);
  // Stops accepting, drains the handlers and closes the listener.
  boost::asio::awaitable<void> StopAsync();
  // Stops once and releases the port claim; later calls return at once.
  boost::asio::awaitable<void> DisposeAsync();

  // A capability URL ("http://127.0.0.1:<port>/<token>") for a reviewer;
  // fails with "LocalPermissionBridge not started" before the start.
  Result<std::string> RegisterReviewerToken(ReviewerGrant grant) override;
  // Ignores an unknown or malformed URL or token.
  void RevokeReviewerToken(std::string_view url_or_token) override { reviewers_.Revoke(url_or_token); }
  // The review context the reviewer had before.
  Result<std::optional<ReviewContextGeneration>> PublishReviewerContext(std::string_view url_or_token,
                                                                        ReviewContextGeneration context) override {
    return reviewers_.Publish(url_or_token, std::move(context));
  }

  // The refusals of the sessions whose hooks post under the own token; once
  // started.
  PermissionRefusalLedger& own_ledger();

  // "http://127.0.0.1:<port>/<token>", no trailing slash; none before start.
  std::optional<std::string> BaseUrl() const override { return base_url_; }
  std::optional<std::string> AgentBaseUrl(const std::string& agent_id) override;
  uint16_t Port() const { return port_; }
  // The base URL with the token hidden, for log lines.
  std::string RedactedBaseUrl() const;

  // 10 ms plus a random whole 0-49 ms.
  static std::chrono::milliseconds BindRetryGap();

  struct Connection;  // internal

 private:
  boost::asio::awaitable<void> AcceptAsync();
  boost::asio::awaitable<void> ServeAsync(std::shared_ptr<Connection> connection);
  struct Answer;
  boost::asio::awaitable<Answer> DispatchAsync(std::shared_ptr<Connection> connection);
  // The answer to a request whose head did not arrive whole, in time, or
  // with one body length; nothing when it did.
  boost::asio::awaitable<std::optional<Answer>> ReadHeadAsync(Connection& connection, const TimeLimit& limit);
  // The answer of a reviewer route (its review context, its flow's result or
  // message); nothing when the request is for none of them.
  boost::asio::awaitable<std::optional<Answer>> ReviewerRouteAsync(Connection& connection,
                                                                   const std::shared_ptr<const ReviewerGrant>& grant,
                                                                   std::string_view raw_token);
  // The answer to a hook request whose body is too large or did not arrive
  // in time; nothing once it is read.
  boost::asio::awaitable<std::optional<Answer>> ReadHookBodyAsync(Connection& connection, const TimeLimit& limit);
  // Hands a hook request to its route: a reviewer's or an agent's
  // permission request, or a lifecycle hook.
  boost::asio::awaitable<Answer> HandleHookAsync(std::shared_ptr<Connection> connection, const HookPath& hook,
                                                 std::string raw_token, std::shared_ptr<const ReviewerGrant> grant,
                                                 const std::optional<std::string>& token_agent);
  boost::asio::awaitable<Answer> FlowRelayAsync(Connection& connection, std::shared_ptr<const ReviewerGrant> grant,
                                                std::string server_path);
  bool IsOwnToken(std::string_view token) const;
  // The agent whose token `token` is, if any.
  // Counts a connection that sent no request, logging the count once an
  // interval has passed since the last note.
  void NoteIdleConnection();
  std::optional<std::string> AgentOfToken(std::string_view token) const;
  bool IsOwnHost(std::string_view host) const;

  boost::asio::any_io_executor executor_;
  Logger logger_;
  Shared<ILoopbackPortSource> ports_;
  const Clock& clock_;
  const Parts parts_;
  // The hooks' routes, made by the start with the hooks they report to.
  struct Routes;
  std::unique_ptr<Routes> routes_;
  ReviewerGrants reviewers_;
  struct Listener;
  std::unique_ptr<Listener> listener_;
  std::unique_ptr<TaskScope> tasks_;
  std::string token_;
  // Each hosted agent's token, and whose it is.
  std::map<std::string, std::string, std::less<>> agent_of_token_;
  uint16_t port_ = 0;
  uint16_t claimed_port_ = 0;
  std::optional<std::string> base_url_;
  bool accepting_ = true;
  size_t in_flight_ = 0;
  // Idle connections not logged yet, and when they were last.
  size_t idle_unlogged_ = 0;
  std::optional<Clock::SteadyTime> idle_logged_at_;
  bool stopped_ = false;
  bool disposed_ = false;
};

}  // namespace drav
