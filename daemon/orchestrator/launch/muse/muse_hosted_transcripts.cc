/*
 * Gives transcript detection a locator bound to one hosted agent. LocatorFor captures the agent's
 * id and runtime, and each later Locate call passes the runtime's current session, if any, and the
 * current local day to the lookup. A session published after the locator was made is therefore
 * picked up by a later poll.
 */
#include "daemon/orchestrator/launch/muse/muse_hosted_transcripts.h"

#include <memory>
#include <utility>

#include "daemon/vendors/muse/muse_hosted_session.h"
#include "daemon/vendors/muse/muse_msp_hosted_agent_runtime.h"

namespace drav {
namespace {

class MuseSessionLogLocator final : public ITranscriptLocator {
 public:
  MuseSessionLogLocator(std::string home, MusePaths paths, const Clock& clock, std::string agent_id,
                        std::shared_ptr<const MuseMspHostedAgentRuntime> runtime)
      : home_(std::move(home)),
        paths_(std::move(paths)),
        clock_(clock),
        agent_id_(std::move(agent_id)),
        runtime_(std::move(runtime)) {}

  // Asked on the loop, where the runtime publishes its session.
  std::optional<FoundTranscript> Locate() override {
    std::optional<MuseSessionDescriptor> session;
    if (runtime_) session = runtime_->SessionHandshake().Session();
    const std::optional<MuseSessionLocation> found =
        MuseHostedSessionLocator::TryLocate(home_, paths_, agent_id_, LocalDayOf(clock_.UtcNow()), session);
    if (!found) return std::nullopt;
    return FoundTranscript{found->session_id, found->log_path};
  }

 private:
  const std::string home_;
  const MusePaths paths_;
  const Clock& clock_;
  const std::string agent_id_;
  // Shared ownership keeps the runtime alive as long as detection holds the locator.
  const std::shared_ptr<const MuseMspHostedAgentRuntime> runtime_;
};

}  // namespace

std::optional<TranscriptLocator> MuseHostedTranscripts::LocatorFor(const DetectionAgent& agent) {
  // The cast yields null for a runtime of another type. Locate then passes no session and leaves
  // the lookup to the id, folders and day.
  return std::make_shared<MuseSessionLogLocator>(
      home_, paths_, clock_, agent.id, std::dynamic_pointer_cast<const MuseMspHostedAgentRuntime>(agent.runtime));
}

}  // namespace drav
