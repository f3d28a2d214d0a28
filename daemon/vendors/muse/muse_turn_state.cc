#include "daemon/vendors/muse/muse_turn_state.h"

#include <algorithm>
#include <utility>

#include "core/json/element_access.h"
#include "daemon/acp/runtime/acp_activity.h"

namespace drav {

namespace asio = boost::asio;

void MuseTurnState::Release(std::vector<Completion<Done>>& waiters) {
  std::vector<Completion<Done>> taken = std::exchange(waiters, {});
  for (const Completion<Done>& waiter : taken) waiter.TrySet(Done{});
}

void MuseTurnState::SetRunningTurn(std::string turn_id) {
  if (sealed_) return;
  running_ = std::move(turn_id);
  activity_.SetTurnInFlight(true);
  SettleSteerIfTurnEnded();
  Release(start_waiters_);
}

void MuseTurnState::SettleSteerIfTurnEnded() {
  if (steer_outcome_ && (sealed_ || running_ != steer_turn_id_)) steer_outcome_->TrySet(false);
}

void MuseTurnState::ClearRunningTurn(const std::optional<std::string>& turn_id) {
  std::vector<Completion<Done>> starts = std::exchange(start_waiters_, {});
  std::vector<Completion<Done>> ends;
  bool ended = false;
  if (!(turn_id && running_ && *running_ != *turn_id)) {
    ended = running_.has_value();
    running_.reset();
    ends = std::exchange(end_waiters_, {});
  }
  if (ended) activity_.SetTurnInFlight(false);
  SettleSteerIfTurnEnded();
  Release(starts);
  Release(ends);
}

void MuseTurnState::CompleteTurn(const std::optional<std::string>& turn_id) {
  last_completed_ = turn_id;
  ClearRunningTurn(turn_id);
}

void MuseTurnState::ApplyTurnStartAck(const std::optional<json::JsonElement>& result) {
  if (!result || json::StringMemberOf(*result, "disposition") != "started") return;
  std::optional<std::string> turn_id = json::StringMemberOf(*result, "turnId");
  if (!turn_id || turn_id->empty()) return;
  if (sealed_ || running_ || turn_id == last_completed_) return;
  running_ = std::move(turn_id);
  activity_.SetTurnInFlight(true);
}

void MuseTurnState::Seal() {
  sealed_ = true;
  ClearRunningTurn(std::nullopt);
}

asio::awaitable<Result<Done>> MuseTurnState::AwaitWaiter(Completion<Done> waiter, std::vector<Completion<Done>>& list,
                                                         CancelToken cancel) {
  Result<Done> released = co_await waiter.Wait(cancel);
  if (!released) {
    std::erase_if(list, [&](const Completion<Done>& other) { return other.SameAs(waiter); });
  }
  co_return released;
}

asio::awaitable<Result<Done>> MuseTurnState::WaitForTurnIdleAsync(CancelToken cancel) {
  if (!running_ || sealed_) co_return Done{};
  Completion<Done> waiter(executor_);
  end_waiters_.push_back(waiter);
  co_return co_await AwaitWaiter(waiter, end_waiters_, std::move(cancel));
}

asio::awaitable<Result<Done>> MuseTurnState::WaitForTurnEndAsync(std::string turn_id, CancelToken cancel) {
  while (running_ == turn_id && !sealed_) {
    Completion<Done> waiter(executor_);
    start_waiters_.push_back(waiter);
    Result<Done> released = co_await AwaitWaiter(waiter, start_waiters_, cancel);
    if (!released) co_return released;
  }
  co_return Done{};
}

void MuseTurnState::BeginSteer(std::string command_id, std::string turn_id, Completion<bool> outcome) {
  steer_command_id_ = std::move(command_id);
  steer_turn_id_ = std::move(turn_id);
  steer_outcome_ = std::move(outcome);
  SettleSteerIfTurnEnded();
}

void MuseTurnState::EndSteer() {
  steer_command_id_.reset();
  steer_turn_id_.reset();
  steer_outcome_.reset();
}

void MuseTurnState::NoteSteeredItem(const std::optional<json::JsonElement>& params) {
  if (!params) return;
  const std::optional<json::JsonElement> item = json::MemberOf(*params, "item");
  if (!item || item->kind() != json::JsonElement::Kind::kObject) return;
  if (json::StringMemberOf(*item, "kind") != "userMessage") return;
  const std::optional<std::string> command_id = json::StringMemberOf(*item, "commandId");
  if (!command_id) return;
  command_echo_seen_ = true;
  if (steer_outcome_ && steer_command_id_ == command_id) steer_outcome_->TrySet(true);
}

}  // namespace drav
