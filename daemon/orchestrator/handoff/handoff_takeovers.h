#pragma once

// The takeover of a hand-off's source session once the successor's own
// session is known: the server admits the takeover and reserves the source
// for a lease, the lease is renewed while the takeover engine moves the
// source's work to the successor (every request carrying the reservation),
// the lease is ended, and the outcome is stored per successor session for the
// command-line tool. At most one takeover runs per successor session; a
// stored outcome other than "interrupted" means it already ran. Loop-only.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/async/completion.h"
#include "core/base/error.h"
#include "core/contracts/handoff_records.h"
#include "core/contracts/startup_candidate_records.h"
#include "core/http/http_handler.h"
#include "core/logging/log.h"
#include "core/resume/session_takeover.h"
#include "daemon/hub/hub_reports.h"

namespace drav {

class AgentInstance;
class HandoffOutcomeStore;

// The server's side of a hand-off lease (the control hub's methods).
class IHandoffLeaseHub {
 public:
  virtual ~IHandoffLeaseHub() = default;
  // Fails only for a cancellation.
  virtual boost::asio::awaitable<Result<HandoffBeginResult>> BeginHandoffTakeoverAsync(
      std::string source_session_id, std::string successor_session_id, CancelToken cancel) = 0;
  // The lease on a session resumed after a restart. Fails only for a
  // cancellation.
  virtual boost::asio::awaitable<Result<HandoffBeginResult>> BeginSourceResumeAsync(std::string source_session_id,
                                                                                    CancelToken cancel) = 0;
  virtual boost::asio::awaitable<Result<bool>> RenewHandoffTakeoverAsync(std::string token, CancelToken cancel) = 0;
  virtual boost::asio::awaitable<Result<void>> EndHandoffTakeoverAsync(std::string token) = 0;
};

// The client the takeover engine sends with (the background client) and the
// server it talks to.
class ITakeoverServer {
 public:
  virtual ~ITakeoverServer() = default;
  virtual HttpClient Client() = 0;
  // Without a trailing "/".
  virtual std::string BaseUrl() const = 0;
};

// How often a lease is renewed, and how long one renewal may take.
struct LeaseTiming {
  std::chrono::nanoseconds interval;
  std::chrono::nanoseconds try_timeout;
  bool operator==(const LeaseTiming&) const = default;
};

class HandoffLease {
 public:
  static constexpr std::chrono::seconds kLongestInterval{20};
  static constexpr std::chrono::seconds kLongestTry{10};

  // A third of the lease, at most 20 s (20 s for no lease length); each try
  // half of that, at most 10 s.
  static LeaseTiming TimingFor(std::optional<int32_t> lease_seconds);
};

struct HandoffTakeoverParts {
  IHandoffLeaseHub& hub;
  HandoffOutcomeStore& outcomes;
  IHostedSessions& hosted;
  ITakeoverServer& server;
  const Clock& clock;
};

class HandoffTakeovers {
 public:
  static constexpr std::chrono::seconds kBeginPatience{60};
  static constexpr std::chrono::seconds kBeginRetry{2};
  static constexpr std::chrono::seconds kDrainWait{5};

  static constexpr LogMessage kLogHandoffTakeover{
      13153, LogLevel::kInformation, "LogHandoffTakeover",
      "Hand-off: agent {AgentId} session {Successor} took over {Source}: {State} {Detail}"};
  static constexpr LogMessage kLogHandoffTakeoverFailed{13154, LogLevel::kWarning, "LogHandoffTakeoverFailed",
                                                        "Hand-off: agent {AgentId} could not take over {Source}"};
  static constexpr LogMessage kLogHandoffLeaseLost{
      13155, LogLevel::kWarning, "LogHandoffLeaseLost",
      "Hand-off: agent {AgentId} lost its takeover lease; the takeover stops"};
  static constexpr LogMessage kLogHandoffTakeoversAbandoned{
      13156, LogLevel::kWarning, "LogHandoffTakeoversAbandoned",
      "Hand-off: shutdown stopped waiting for {Count} takeover(s)"};
  static constexpr LogMessage kLogHandoffOutcomeNotSaved{
      13157, LogLevel::kWarning, "LogHandoffOutcomeNotSaved",
      "Hand-off: the outcome for session {Successor} could not be saved"};
  static constexpr LogMessage kLogWaitingForSourceLease{
      116589296, LogLevel::kInformation, "LogWaitingForSourceLease",
      "Resume: agent {AgentId} waits for the server to lend it its session {Source}; asking again every "
      "{RetrySeconds} s for up to {PatienceSeconds} s"};
  static constexpr LogMessage kLogRenewalFailed{13158, LogLevel::kDebug, "HandoffLeaseRenewalFailed",
                                                "HandoffTakeover: the lease renewal failed"};
  static constexpr LogMessage kLogEndFailed{13159, LogLevel::kDebug, "HandoffLeaseEndFailed",
                                            "HandoffTakeover: ending the lease failed"};

  // `shutdown` is the daemon's: it ends running takeovers without storing
  // their outcome.
  HandoffTakeovers(boost::asio::any_io_executor executor, HandoffTakeoverParts parts, CancelToken shutdown,
                   Logger logger);
  HandoffTakeovers(const HandoffTakeovers&) = delete;
  HandoffTakeovers& operator=(const HandoffTakeovers&) = delete;

  // Starts the agent's takeover in the background once its session is
  // known and recorded; a later call (from session discovery) tries again,
  // a call after a start does nothing.
  void Start(const std::shared_ptr<AgentInstance>& agent);

  boost::asio::awaitable<HandoffOutcomeDto> TakeOverAsync(std::string agent_id, HandoffSourceContext source,
                                                          std::string successor, CancelToken cancel);
  // Retries an unreachable server, or one that does not know the successor
  // yet, every 2 s within 60 s. Fails only for a cancellation.
  boost::asio::awaitable<Result<HandoffBeginResult>> BeginAsync(std::string source, std::string successor,
                                                                CancelToken cancel);
  // The lease on the session `source` that agent `agent_id` resumes after a
  // restart: an unreachable server is asked again every 2 s within 60 s,
  // each try bounded by the time left, with one line saying the resume
  // waits for it. Fails only for a cancellation of `cancel`.
  boost::asio::awaitable<Result<HandoffBeginResult>> BeginSourceResumeAsync(std::string agent_id, std::string source,
                                                                            CancelToken cancel);
  // Renews until `stop`; a lease that is not renewed cancels `takeover`.
  boost::asio::awaitable<void> RenewLeaseAsync(std::string agent_id, std::string token,
                                               std::optional<int32_t> lease_seconds, CancelSource takeover,
                                               CancelToken stop);
  // True when the server renewed the lease within `try_timeout`.
  boost::asio::awaitable<bool> RenewOnceAsync(std::string token, std::chrono::nanoseconds try_timeout,
                                              CancelToken stop);
  // Never fails.
  boost::asio::awaitable<void> EndLeaseAsync(std::string token);
  // Waits at most 5 s for the running takeovers.
  boost::asio::awaitable<void> DrainAsync();

  size_t RunningCount() const { return running_.size(); }

 private:
  boost::asio::awaitable<void> HandOffAsync(std::shared_ptr<AgentInstance> agent, HandoffSourceContext source,
                                            std::string successor);
  bool Put(const std::string& successor, const HandoffOutcomeDto& outcome);
  // Asks `begin_once` (given the time left and the caller's token) until
  // `again` is false or fewer than 2 s of the 60 s are left.
  boost::asio::awaitable<Result<HandoffBeginResult>> BeginWithinPatienceAsync(
      std::function<boost::asio::awaitable<Result<HandoffBeginResult>>(std::chrono::nanoseconds, CancelToken)>
          begin_once,
      std::function<bool(const HandoffBeginResult&)> again, CancelToken cancel);

  boost::asio::any_io_executor executor_;
  HandoffTakeoverParts parts_;
  CancelToken shutdown_;
  Logger logger_;
  std::set<std::string> running_;
  std::set<std::shared_ptr<Completion<Done>>> tasks_;
};

}  // namespace drav
