#include "daemon/host/orchestrator_title_agents.h"

#include <utility>

#include "daemon/hub/server_connection.h"
#include "daemon/orchestrator/agent_sessions.h"

namespace drav {

namespace {

// The hub's title update, under one call's cancellation.
class HubTitlePoster final : public ITitlePoster {
 public:
  HubTitlePoster(ServerConnection& hub, CancelToken cancel) : hub_(hub), cancel_(std::move(cancel)) {}
  boost::asio::awaitable<Result<bool>> PostTitleAsync(std::string session_id, std::string title) override {
    co_return co_await hub_.reports().UpdateTitleAsync(std::move(session_id), std::move(title), cancel_);
  }

 private:
  ServerConnection& hub_;
  CancelToken cancel_;
};

// The run's report lines as progress notes.
class ProgressLog final : public RecorderLog {
 public:
  explicit ProgressLog(const TitleProgress& progress) : progress_(progress) {}
  void Write(std::string_view line) override { progress_.Note(line); }

 private:
  const TitleProgress& progress_;
};

}  // namespace

boost::asio::awaitable<std::optional<std::string>> HeadlessAgentTitles::GenerateAsync(const TitleAgentView& view,
                                                                                      const TitleProgress& progress,
                                                                                      CancelToken cancel) {
  if (!view.prompt) co_return std::nullopt;
  ProgressLog log(progress);
  std::optional<GeneratedTitle> title =
      co_await titles_.GenerateAsync(*view.prompt, std::nullopt, view.vendor, log, std::move(cancel));
  if (!title) co_return std::nullopt;
  co_return std::move(title->result);
}

OrchestratorTitleAgents::OrchestratorTitleAgents(const AgentTable& table, DaemonStatusNotifier& notifier,
                                                 TitleHooks hooks, TitleGenerationContext generation,
                                                 ServerConnection& hub)
    : table_(table), notifier_(notifier), hooks_(std::move(hooks)), generation_(std::move(generation)), hub_(hub) {}

std::vector<TitleAgentView> OrchestratorTitleAgents::SnapshotAgentsForTitles() const {
  std::vector<TitleAgentView> views;
  for (const std::shared_ptr<AgentInstance>& agent : table_.Agents()) {
    TitleAgentFacts facts{.id = agent->id,
                          .vendor = agent->vendor,
                          .prompt = agent->prompt.empty() ? std::nullopt : std::optional<std::string>(agent->prompt),
                          .transcript_path = agent->transcript_path,
                          .created_at = agent->created_at,
                          .start_title = agent->start_title,
                          .resumed = agent->resumed_session_id.has_value(),
                          .server_visible = !agent->IsServerSilent(),
                          .sessions = SessionFactsOf(*agent)};
    TitleAgentView view = hooks_.ViewOf(facts);
    // The server is neither asked nor told about such an agent.
    if (!facts.server_visible || hooks_.RunsDisabledSession(facts.sessions)) view.session_id.reset();
    views.push_back(std::move(view));
  }
  return views;
}

void OrchestratorTitleAgents::SetResolvedTitle(const std::string& agent_id, const std::string& title) {
  const std::shared_ptr<AgentInstance> agent = table_.Find(agent_id);
  if (!agent || agent->resolved_title == title) return;
  agent->resolved_title = title;
  notifier_.Pulse();
}

std::optional<HarnessTitlePost> OrchestratorTitleAgents::NativeTitleFor(const TitleAgentView& view) {
  return drav::NativeTitleFor(view, native_);
}

boost::asio::awaitable<Result<std::optional<std::string>>> OrchestratorTitleAgents::GenerateTitleForAsync(
    TitleAgentView view, CancelToken cancel) {
  std::optional<std::string> title = co_await drav::GenerateTitleForAsync(generation_, std::move(view), cancel);
  if (cancel.IsCancelled()) co_return Error::Cancelled();
  co_return title;
}

boost::asio::awaitable<Result<bool>> OrchestratorTitleAgents::PostGeneratedTitleAsync(std::string session_id,
                                                                                      std::string title,
                                                                                      CancelToken cancel) {
  HubTitlePoster poster(hub_, std::move(cancel));
  co_return co_await drav::PostGeneratedTitleAsync(hooks_, std::move(session_id), std::move(title), poster);
}

}  // namespace drav
