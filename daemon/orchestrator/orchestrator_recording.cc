#include <memory>

#include "daemon/orchestrator/agent_orchestrator.h"

namespace drav {

namespace {

// An agent runs while the orchestrator's table holds it.
class TableAgentsRunning final : public IAgentsRunning {
 public:
  explicit TableAgentsRunning(const AgentOrchestrator& orchestrator) : orchestrator_(orchestrator) {}
  bool IsRunning(const std::string& agent_id) const override { return orchestrator_.Table().Find(agent_id) != nullptr; }

 private:
  const AgentOrchestrator& orchestrator_;
};

}  // namespace

boost::asio::awaitable<void> AgentOrchestrator::RestoreRecordingsAsync() {
  if (!options_.recorder) co_return;
  co_await options_.recorder->RestoreAsync(std::make_shared<TableAgentsRunning>(*this), ShutdownToken());
}

}  // namespace drav
