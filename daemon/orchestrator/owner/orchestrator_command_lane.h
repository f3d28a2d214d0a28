#pragma once

// The server's command lane as the orchestrator publishes it: made by the
// lane factory for this run's epoch, published once, and started only after
// the inline commands running at that moment ended (a command that ran
// before the lane existed holds an inline slot until it is done). Admission,
// the server's stops and the status report read the published lane here.
//
// Loop-only: the slots and the drain signal are touched on the executor it
// was built with. It relies on the factory and the agents (what the lane
// asks about them) outliving it.

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/async/completion.h"
#include "daemon/hub/command_lane.h"
#include "daemon/orchestrator/launch/launch_admission.h"
#include "daemon/orchestrator/orchestrator_collaborators.h"

namespace drav {

class AgentOrchestrator;

class PublishedCommandLane final : public ILaunchLane {
 public:
  // The published lane is kept in `published` (none until Publish), where
  // the status readings read it too; it outlives the lane.
  PublishedCommandLane(boost::asio::any_io_executor executor, ICommandLaneFactory& lanes, std::string epoch,
                       const AgentOrchestrator& agents, std::shared_ptr<ICommandLane>& published);

  // Publishes the lane; it runs once the inline commands running now ended.
  // A second call is a programming error.
  void Publish();

  std::shared_ptr<ICommandLane> Processor() const override { return processor_; }
  std::shared_ptr<ICommandLane> SnapshotProcessorReservingInlineSlot() override;
  void ReleaseInlineSlot() override;

  // The server confirmed outcomes up to `up_to_seq` of `epoch`.
  void AckPrefix(const std::string& epoch, int64_t up_to_seq) {
    if (processor_) processor_->AckPrefix(epoch, up_to_seq);
  }

 private:
  boost::asio::any_io_executor executor_;
  ICommandLaneFactory& lanes_;
  std::string epoch_;
  const AgentOrchestrator& agents_;
  // Optional: none until Publish.
  std::shared_ptr<ICommandLane>& processor_;
  int32_t inline_slots_ = 0;
  // Set when the last inline slot is released while a lane waits for it.
  std::optional<Completion<Done>> drain_signal_;
};

}  // namespace drav
