#pragma once

// What follows a hosted agent once its session is known, as this daemon
// builds it: the hand-off takeover of a successor's source. The transcript
// follower and the continuation takeover are not run here. It also answers
// whether this daemon hosts a session, for the takeover's judgement; until
// the orchestrator is connected, and after it is gone, none is hosted.

#include <memory>

#include "core/resume/session_takeover.h"
#include "daemon/orchestrator/handoff/handoff_takeovers.h"
#include "daemon/orchestrator/resume/continuation_takeovers.h"
#include "daemon/orchestrator/agent_table.h"
#include "daemon/orchestrator/orchestrator_collaborators.h"

namespace drav {

// The orchestrator's live agents, asked at each call.
class OrchestratorSessions final : public IHostedSessions {
 public:
  explicit OrchestratorSessions(std::weak_ptr<const AgentTable> agents) : agents_(std::move(agents)) {}
  // A live agent whose status is neither "Completed" nor "Failed" has the
  // session among its ids.
  bool HostsSession(const SessionId& session) override;
  std::shared_ptr<AgentInstance> Find(const std::string& agent_id) const;

 private:
  std::weak_ptr<const AgentTable> agents_;
};

class HandoffSessionFollowers final : public ISessionFollowers {
 public:
  HandoffSessionFollowers(std::shared_ptr<OrchestratorSessions> sessions, std::unique_ptr<HandoffTakeovers> takeovers,
                          std::unique_ptr<ContinuationTakeovers> continuations)
      : sessions_(std::move(sessions)), takeovers_(std::move(takeovers)), continuations_(std::move(continuations)) {}

  void FollowTranscript(AgentInstance&) override {}
  void StartContinuationTakeover(AgentInstance& agent) override;
  void StartHandoffTakeover(AgentInstance& agent) override;
  boost::asio::awaitable<void> DrainHandoffTakeoversAsync() override;

  HandoffTakeovers& Takeovers() { return *takeovers_; }
  ContinuationTakeovers& Continuations() { return *continuations_; }

 private:
  std::shared_ptr<OrchestratorSessions> sessions_;
  std::unique_ptr<HandoffTakeovers> takeovers_;
  std::unique_ptr<ContinuationTakeovers> continuations_;
};

}  // namespace drav
