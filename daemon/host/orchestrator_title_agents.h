#pragma once

// The title resolution's side of the agent table: each agent's view (no
// session id for a server-silent agent or a session its person disabled),
// the resolved title set with a status pulse, Claude Code's own title, a
// generated title behind the local-intelligence gate, and the hub's title
// update for sessions nobody disabled. Loop-only: it reads the table.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/base/shared.h"
#include "daemon/control/daemon_status_notifier.h"
#include "daemon/orchestrator/agent_table.h"
#include "daemon/orchestrator/reports/title_hooks.h"
#include "daemon/orchestrator/reports/title_resolve_loop.h"

namespace drav {

class ServerConnection;

// No title is generated: the daemon has no title generator of its own yet.
class NoTitleGenerator final : public ITitleGenerator {
 public:
  boost::asio::awaitable<std::optional<std::string>> GenerateAsync(const TitleAgentView&,
                                                                   const TitleProgress&) override {
    co_return std::nullopt;
  }
};

class OrchestratorTitleAgents final : public ITitleAgents {
 public:
  // `table`, `notifier` and `hub` outlive this object.
  OrchestratorTitleAgents(const AgentTable& table, DaemonStatusNotifier& notifier, TitleHooks hooks,
                          TitleGenerationContext generation, ServerConnection& hub);

  std::vector<TitleAgentView> SnapshotAgentsForTitles() const override;
  void SetResolvedTitle(const std::string& agent_id, const std::string& title) override;
  std::optional<HarnessTitlePost> NativeTitleFor(const TitleAgentView& view) override;
  boost::asio::awaitable<Result<std::optional<std::string>>> GenerateTitleForAsync(TitleAgentView view,
                                                                                   CancelToken cancel) override;
  boost::asio::awaitable<Result<bool>> PostGeneratedTitleAsync(std::string session_id, std::string title,
                                                               CancelToken cancel) override;

 private:
  const AgentTable& table_;
  DaemonStatusNotifier& notifier_;
  TitleHooks hooks_;
  TitleGenerationContext generation_;
  ServerConnection& hub_;
  ClaudeNativeTitles native_;
};

}  // namespace drav
