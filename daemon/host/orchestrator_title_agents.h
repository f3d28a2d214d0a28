#pragma once

// The title resolution's side of the agent table: each agent's view (no
// session id for a server-silent agent or a session its person disabled),
// the resolved title set with a status pulse, Claude Code's own title, a
// title generated from the first prompt (by the headless title run recorded
// sessions are titled with) behind the local-intelligence gate, and the
// hub's title update for sessions nobody disabled. Loop-only: it reads the
// table.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/base/shared.h"
#include "daemon/control/daemon_status_notifier.h"
#include "daemon/orchestrator/agent_table.h"
#include "daemon/orchestrator/reports/title_resolve_loop.h"
#include "daemon/orchestrator/title_hooks.h"
#include "recording/housekeeping/session_titles.h"

namespace drav {

class ServerConnection;

// A hosted agent's title from its first prompt alone, through the headless
// title run of its vendor; each line the run reports is a progress note.
class HeadlessAgentTitles final : public ITitleGenerator {
 public:
  // `titles` outlives this object.
  explicit HeadlessAgentTitles(ISessionTitleGenerator& titles) : titles_(titles) {}
  boost::asio::awaitable<std::optional<std::string>> GenerateAsync(const TitleAgentView& view,
                                                                   const TitleProgress& progress,
                                                                   CancelToken cancel) override;

 private:
  ISessionTitleGenerator& titles_;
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

  // What titles are generated with.
  const TitleGenerationContext& Parts() const { return generation_; }

 private:
  const AgentTable& table_;
  DaemonStatusNotifier& notifier_;
  TitleHooks hooks_;
  TitleGenerationContext generation_;
  ServerConnection& hub_;
  ClaudeNativeTitles native_;
};

}  // namespace drav
