/*
 * Until a lane is published, callers run their commands inline and hold a counted slot; afterwards
 * they get the lane itself. Publishing makes the lane visible at once but marks it ready only when
 * the slot count has fallen to zero.
 */
#include "daemon/orchestrator/owner/orchestrator_command_lane.h"

#include <stdexcept>
#include <utility>

#include "core/async/spawn.h"

namespace drav {

namespace asio = boost::asio;

PublishedCommandLane::PublishedCommandLane(asio::any_io_executor executor, ICommandLaneFactory& lanes,
                                           std::string epoch, const AgentOrchestrator& agents,
                                           std::shared_ptr<ICommandLane>& published)
    : executor_(std::move(executor)), lanes_(lanes), epoch_(std::move(epoch)), agents_(agents), processor_(published) {}

void PublishedCommandLane::Publish() {
  if (processor_) throw std::logic_error("the command lane is already published");
  std::shared_ptr<ICommandLane> lane = lanes_.MakeLane(epoch_, agents_);
  lane->Start();
  // Set before the wait below, so new callers get this lane and take no further slots; the count
  // can then only fall.
  processor_ = lane;
  if (!drain_signal_) {
    lane->MarkReady();
    return;
  }
  // Inline commands run: the lane starts after the last of them.
  Completion<Done> drained = *drain_signal_;
  // The coroutine takes both values as parameters, so its frame holds them and never reads this
  // object.
  Spawn(executor_, "command lane start",
        [](Completion<Done> drained, std::shared_ptr<ICommandLane> lane) -> asio::awaitable<void> {
          co_await drained.Wait();
          lane->MarkReady();
        }(drained, lane));
}

std::shared_ptr<ICommandLane> PublishedCommandLane::SnapshotProcessorReservingInlineSlot() {
  if (processor_) return processor_;
  ++inline_slots_;
  if (!drain_signal_) drain_signal_.emplace(executor_);
  return nullptr;
}

void PublishedCommandLane::ReleaseInlineSlot() {
  // With two slots held, the first release leaves 1 and returns; the second reaches 0 and wakes
  // the waiting start.
  if (--inline_slots_ > 0) return;
  if (drain_signal_) drain_signal_->TrySet(Done{});
  // Cleared so that a Publish with no slots held marks its lane ready directly.
  drain_signal_.reset();
}

}  // namespace drav
