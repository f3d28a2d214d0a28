#include <memory>

#include "daemon/orchestrator/owner/agent_orchestrator.h"

namespace drav {

namespace {

// An agent runs while the orchestrator's table holds it, or while it is
// being resumed: the lines its program writes once it is back belong to the
// recording of its session.
class TableAgentsRunning final : public IAgentsRunning {
 public:
  TableAgentsRunning(const AgentOrchestrator& orchestrator, const IResumeLedger& resuming)
      : orchestrator_(orchestrator), resuming_(resuming) {}
  bool IsRunning(const std::string& agent_id) const override {
    return orchestrator_.Table().Find(agent_id) != nullptr || resuming_.IsResuming(agent_id);
  }

 private:
  const AgentOrchestrator& orchestrator_;
  const IResumeLedger& resuming_;
};

}  // namespace

boost::asio::awaitable<void> AgentOrchestrator::RestoreRecordingsAsync() {
  co_await options_.recorder.RestoreAsync(MakeShared<TableAgentsRunning>(*this, *parts_.resume_ledger),
                                          ShutdownToken());
}

}  // namespace drav
