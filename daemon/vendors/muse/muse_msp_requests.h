#pragma once

// The requests a Muse runtime writes to its host and the answers it waits
// for: ids from 1, one pending entry per request from just before its line
// is written until its answer is taken, one time budget shared by a
// request's write and its wait, and the background work of the runtime
// (each task keeps the runtime alive until it ends).
//
// Loop-only: every member runs on the runtime's executor, so the pending
// table and the terminal flag need no lock. Answers are handed to their
// waiters through completions, which resume them by a post, never inside
// the read loop.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/async/completion.h"
#include "core/async/pending_requests.h"
#include "core/async/spawn.h"
#include "core/base/error.h"
#include "core/logging/log.h"
#include "core/process/line_protocol_child.h"
#include "daemon/vendors/muse/muse_msp.h"

namespace drav {

// The time one request (or the whole handshake) may still take, measured
// from its start on the runtime's clock.
class MuseRequestBudget {
 public:
  MuseRequestBudget(const Clock& clock, std::chrono::nanoseconds total)
      : clock_(clock), start_(clock.SteadyNow()), total_(total) {}
  // Never below zero.
  std::chrono::nanoseconds Remaining() const;
  std::chrono::nanoseconds Total() const { return total_; }

 private:
  std::reference_wrapper<const Clock> clock_;
  Clock::SteadyTime start_;
  std::chrono::nanoseconds total_;
};

// Reading the host's answers.
struct MuseMspReplies {
  // The error's message when it is a string, else the error object's JSON
  // text; none without an error object.
  static std::optional<std::string> ErrorMessage(const MuseMspFrame& frame);
  // The code -32051, or data.kind "approvalAlreadyResolved".
  static bool IsAlreadyResolved(const MuseMspFrame& frame);
  // A quota object, kind "authRequired", or a message naming an
  // authentication or rate-limit failure.
  static bool IsModelFailure(const json::JsonElement& error);
  // The same GUID in any notation, else the same text.
  static bool SameSessionId(std::string_view a, std::string_view b);
  // The string elements of result.grantedCapabilities.
  static std::set<std::string> Capabilities(const json::JsonElement& result);
};

// The runtime's background tasks: each is tracked until it ends, its failure
// logged at debug level.
class MuseBackgroundWork {
 public:
  static constexpr LogMessage kLogTaskFailed{
      1498789920, LogLevel::kDebug, "BackgroundTaskFailed",
      "Muse: a background task ended with an error (agentId={AgentId}). {Error}"};

  MuseBackgroundWork(const boost::asio::any_io_executor& executor, Logger logger, std::string agent_id)
      : scope_(executor), logger_(std::move(logger)), agent_id_(std::move(agent_id)) {}

  // What the tasks keep alive while they run.
  void SetOwner(std::weak_ptr<void> owner) { owner_ = std::move(owner); }
  // Nothing starts once the owner is gone or the work was stopped: false
  // then, and the task is dropped unstarted.
  bool Track(std::string name, boost::asio::awaitable<Result<void>> task);
  // Cancels the tasks and waits at most `limit` for them; false when they
  // overran (they end on their own later).
  boost::asio::awaitable<bool> StopWithinAsync(std::chrono::nanoseconds limit, const Clock& clock);
  size_t Running() const { return scope_.Running(); }

 private:
  TaskScope scope_;
  Logger logger_;
  std::string agent_id_;
  std::weak_ptr<void> owner_;
};

// What a request does with its answer before the waiter sees it.
class IMuseAnswerHook {
 public:
  virtual ~IMuseAnswerHook() = default;
  virtual void OnAnswer(const MuseMspFrame& answer) = 0;
};

class MuseMspRequests {
 public:
  // The whole line of a request, given its id; an error fails the request
  // before anything is written.
  using Build = std::function<Result<std::string>(int64_t id)>;
  // Runs on the answer, on the read loop, before its waiter sees it; none
  // for most requests.
  using Apply = IMuseAnswerHook*;

  static constexpr LogMessage kLogUnconfirmed{
      1498789921, LogLevel::kWarning, "InputUnconfirmed",
      "Muse: {What} was not written and answered within {Seconds}s; its acceptance is unconfirmed, so the input is "
      "reported delivered (agentId={AgentId})."};
  static constexpr LogMessage kLogLateWriteFailed{
      1498789922, LogLevel::kWarning, "LateWriteFailed",
      "Muse: {What} failed to write after its deadline, so its input was not run (agentId={AgentId}). {Error}"};
  static constexpr LogMessage kLogLateRefused{
      1498789923, LogLevel::kWarning, "LateRefused",
      "Muse: {What} was refused after its deadline, so its input was not run: {Error} (agentId={AgentId})."};
  static constexpr LogMessage kLogRefused{1498789924, LogLevel::kDebug, "Refused",
                                          "Muse: {What} was refused: {Error} (agentId={AgentId})."};
  static constexpr LogMessage kLogApplyFailed{1498789925, LogLevel::kDebug, "ApplyFailed",
                                              "Muse: failed to apply response {Id} (agentId={AgentId})."};

  static constexpr std::string_view kEnded = "Muse: the hosted session has ended.";

  MuseMspRequests(boost::asio::any_io_executor executor, LineProtocolChild& child, const Clock& clock,
                  CancelToken lifetime, MuseBackgroundWork& work, Logger logger, std::string agent_id,
                  std::chrono::nanoseconds request_deadline);

  // A fresh budget of the request deadline.
  MuseRequestBudget Budget() const { return MuseRequestBudget(clock_, request_deadline_); }
  std::chrono::nanoseconds RequestDeadline() const { return request_deadline_; }
  bool Terminal() const { return terminal_; }
  size_t Pending() const { return pending_.Size(); }

  // Writes the request and waits for its answer: within `budget` when
  // given, else without limit. `written` (when given) learns whether the
  // line was written. An error answer is an answer.
  boost::asio::awaitable<Result<MuseMspFrame>> RequestAsync(Build build, std::optional<Completion<Done>> written,
                                                            Apply apply, std::optional<MuseRequestBudget> budget);
  // A turn input under the request deadline. None when a non-strict input
  // was not written and answered in time: it is reported delivered, and its
  // late outcome is followed in the background.
  boost::asio::awaitable<Result<std::optional<MuseMspFrame>>> RequestInputAsync(Build build, std::string what,
                                                                                bool strict, Apply apply);
  // Completes once the line is written; the answer is only logged.
  boost::asio::awaitable<Result<void>> SendWithoutWaitingAsync(Build build, std::string what);
  // One line that expects no answer, within `budget` when given.
  boost::asio::awaitable<Result<void>> WriteAsync(std::string line, std::optional<MuseRequestBudget> budget);

  // Hands an answer to its request; an answer nobody waits for is dropped.
  void CompletePending(MuseMspFrame frame);
  // Once: every pending request fails, and no request is written any more.
  void EnterTerminal();

 private:
  struct Entry {
    Completion<MuseMspFrame> answer;
    Apply apply;
  };

  Completion<MuseMspFrame> RegisterPending(int64_t id, Apply apply);
  // Fails the answer of request `id`: the session ended before it came.
  void FaultPending(int64_t id, const Completion<MuseMspFrame>& answer);
  // The wait, with the budget's rest as its limit when given: "timeout" when
  // the limit passed.
  boost::asio::awaitable<Result<MuseMspFrame>> WaitAnswerAsync(Completion<MuseMspFrame> answer,
                                                               const std::optional<MuseRequestBudget>& budget);
  boost::asio::awaitable<Result<void>> LogLateOutcomeAsync(int64_t id, Completion<Done> write,
                                                           Completion<MuseMspFrame> answer, std::string what);
  boost::asio::awaitable<Result<void>> DiscardResponseAsync(Completion<MuseMspFrame> answer, std::string what);
  boost::asio::awaitable<Result<void>> WriteInBackgroundAsync(std::string line, Completion<Done> write);

  boost::asio::any_io_executor executor_;
  LineProtocolChild& child_;
  const Clock& clock_;
  CancelToken lifetime_;
  MuseBackgroundWork& work_;
  Logger logger_;
  std::string agent_id_;
  std::chrono::nanoseconds request_deadline_;
  bool terminal_ = false;
  PendingRequests<Entry> pending_;
};

// The time source's timeout.
Error MuseTimeout();

}  // namespace drav
