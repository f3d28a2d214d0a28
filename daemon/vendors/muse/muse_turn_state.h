#pragma once

// The turn a Muse host is running, as the runtime knows it: set by
// "turn/started", a "started" acknowledgement of "turn/start" or the
// session's active turn; cleared by the turn's end, an idle status or the
// runtime's end. It also holds the one steer that waits for the host's echo.
//
// Loop-only. Waiters are completions: they resume through a post, never
// inside the read loop that releases them. Once sealed (the runtime ended)
// no turn is set again and every wait ends at once.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/async/completion.h"
#include "core/json/values.h"
#include "daemon/vendors/muse/muse_msp_requests.h"

namespace drav {

class IAcpActivity;

class MuseTurnState final : public IMuseAnswerHook {
 public:
  MuseTurnState(boost::asio::any_io_executor executor, IAcpActivity& activity)
      : executor_(std::move(executor)), activity_(activity) {}

  const std::optional<std::string>& RunningTurnId() const { return running_; }
  bool Sealed() const { return sealed_; }

  // Replaces the running turn (not once sealed); releases the start waiters.
  void SetRunningTurn(std::string turn_id);
  // Without an id, or with the running turn's, the turn ends; with another
  // turn's id nothing ends. Releases the start waiters either way.
  void ClearRunningTurn(const std::optional<std::string>& turn_id);
  // "turn/completed": remembers the turn, then clears it.
  void CompleteTurn(const std::optional<std::string>& turn_id);
  // The "turn/start" answer: a "started" disposition with a turn id makes it
  // running, unless a turn runs already or it is the turn that completed
  // last. Releases no waiter.
  void ApplyTurnStartAck(const std::optional<json::JsonElement>& result);
  // The "turn/start" answer's hook.
  void OnAnswer(const MuseMspFrame& answer) override { ApplyTurnStartAck(answer.result); }
  // The runtime ended: the turn is cleared and stays so.
  void Seal();

  // Completes when no turn runs; "cancelled" when `cancel` came first.
  boost::asio::awaitable<Result<Done>> WaitForTurnIdleAsync(CancelToken cancel);
  // Completes when `turn_id` is no longer running or the runtime ended.
  boost::asio::awaitable<Result<Done>> WaitForTurnEndAsync(std::string turn_id, CancelToken cancel);
  size_t Waiters() const { return end_waiters_.size() + start_waiters_.size(); }

  // The steer waiting for its echo in `turn_id`: `outcome` becomes true
  // when an "item/" notification carries a user message with `command_id`,
  // false when `turn_id` stops being the running turn first.
  void BeginSteer(std::string command_id, std::string turn_id, Completion<bool> outcome);
  void EndSteer();
  void NoteSteeredItem(const std::optional<json::JsonElement>& params);
  // The host has echoed a user message with its command id in this session.
  bool CommandEchoSeen() const { return command_echo_seen_; }

 private:
  static void Release(std::vector<Completion<Done>>& waiters);
  void SettleSteerIfTurnEnded();
  boost::asio::awaitable<Result<Done>> AwaitWaiter(Completion<Done> waiter, std::vector<Completion<Done>>& list,
                                                   CancelToken cancel);

  boost::asio::any_io_executor executor_;
  IAcpActivity& activity_;
  std::optional<std::string> running_;
  std::optional<std::string> last_completed_;
  std::vector<Completion<Done>> end_waiters_;
  std::vector<Completion<Done>> start_waiters_;
  std::optional<std::string> steer_command_id_;
  std::optional<std::string> steer_turn_id_;
  std::optional<Completion<bool>> steer_outcome_;
  bool command_echo_seen_ = false;
  bool sealed_ = false;
};

}  // namespace drav
