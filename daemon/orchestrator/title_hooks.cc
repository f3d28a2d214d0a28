/*
 * Decides which sessions may get title work and where a title comes from. The disabled-session
 * checks all come down to IsDisabled, asked for each id an agent is known by. A title is either
 * read from the transcript or generated from a view of the agent, and the post checks the session
 * itself before it reaches the server.
 */
#include "daemon/orchestrator/title_hooks.h"

#include <utility>

#include "core/base/ascii_text.h"
#include "core/contracts/vendor_facts.h"
#include "core/harness/disabled_sessions.h"
#include "transcripts/claude/claude_transcript_scans.h"

namespace drav {

namespace {

constexpr LogMessage kLogNotGeneratingTitle{1833723876, LogLevel::kInformation, "NotGeneratingTitle",
                                            "Not generating a title for {AgentId}: {Reason}"};
constexpr LogMessage kLogTitleGeneration{1685622060, LogLevel::kDebug, "TitleGeneration",
                                         "Title generation ({AgentId}): {Message}"};

}  // namespace

// An absent or empty id counts as not disabled, so callers pass optional ids on unchecked.
bool TitleHooks::IsDisabled(const std::optional<std::string>& session_id) const {
  if (!session_id || session_id->empty()) return false;
  return DisabledSessions::IsDisabledByPerson(*session_id, config_root_);
}

// An ACP agent with two moved sessions gives 3 + 1 + 2 = 6 entries, some of which may be none.
std::vector<std::optional<std::string>> TitleHooks::SessionIdsOf(const AgentSessionFacts& agent) {
  std::vector<std::optional<std::string>> ids = {agent.session_id, agent.vendor_session, agent.resumed_session_id};
  if (agent.runtime_is_acp_source) ids.push_back(agent.acp_session_id);
  for (const std::string& moved : agent.moved_to) ids.emplace_back(moved);
  return ids;
}

bool TitleHooks::RunsDisabledSession(const AgentSessionFacts& agent) const {
  for (const std::optional<std::string>& id : SessionIdsOf(agent)) {
    if (IsDisabled(id)) return true;
  }
  return false;
}

// The sources are independent and the first hit decides; with all of them absent the answer is
// false.
bool TitleHooks::RanDisabledSession(const std::optional<std::string>& session_id,
                                    const std::optional<AgentSessionFacts>& live,
                                    const std::optional<LedgerSessions>& ledger) const {
  if (IsDisabled(session_id)) return true;
  if (live && RunsDisabledSession(*live)) return true;
  return ledger && (IsDisabled(ledger->first) || IsDisabled(ledger->second));
}

TitleAgentView TitleHooks::ViewOf(const TitleAgentFacts& agent) const {
  // Filled by position: prompt, session id and transcript path share a type, so a changed field
  // order in TitleAgentView would still compile.
  TitleAgentView view{agent.id,         agent.vendor,      agent.prompt, agent.sessions.session_id,
                      agent.transcript_path, agent.created_at, agent.start_title, agent.resumed};
  // Only fills a gap: a session id that is present wins over the ACP one. Any disabled id of the
  // agent, even one it moved to, keeps the gap open.
  if (!view.session_id && agent.server_visible && agent.sessions.runtime_is_acp_source &&
      !RunsDisabledSession(agent.sessions)) {
    view.session_id = agent.sessions.acp_session_id;
  }
  return view;
}

std::optional<HarnessTitlePost> ClaudeNativeTitles::TitleOf(const std::string& transcript_path) {
  std::optional<ClaudeTitle> title = ClaudeNativeTitle::TryExtractWithKind(transcript_path);
  if (!title) return std::nullopt;
  // Only the title string is moved from, so the rename flag and time can still be read; an
  // automatic title is posted without a time.
  return HarnessTitlePost{.title = std::move(title->title),
                          .kind = title->is_rename ? HarnessTitleKind::kRename : HarnessTitleKind::kAuto,
                          .changed_at = title->is_rename ? title->changed_at : std::nullopt};
}

std::optional<HarnessTitlePost> NativeTitleFor(const TitleAgentView& view, INativeTitles& titles) {
  if (!HostedVendorTraits::Of(view.vendor).titles_in_transcript || !view.transcript_path) return std::nullopt;
  return titles.TitleOf(*view.transcript_path);
}

void TitleProgress::Note(std::string_view message) const { logger_.Log(kLogTitleGeneration, agent_id_, message); }

boost::asio::awaitable<std::optional<std::string>> GenerateTitleForAsync(TitleGenerationContext context,
                                                                         TitleAgentView view, CancelToken cancel) {
  // Without a gate, generation is not restricted here.
  if (context.local_gate && !context.local_gate->Allows(context.server_url)) {
    context.logger.Log(kLogNotGeneratingTitle, view.id, LocalIntelligenceGate::kRefusalReason);
    co_return std::nullopt;
  }
  const TitleProgress progress(context.logger, view.id);
  // Awaited here instead of returning the generator's awaitable, because it takes the view and the
  // progress by reference and both live in this frame.
  co_return co_await context.generator->GenerateAsync(view, progress, std::move(cancel));
}

boost::asio::awaitable<Result<bool>> PostGeneratedTitleAsync(const TitleHooks& hooks, std::string session_id,
                                                             std::string title, ITitlePoster& poster) {
  // A disabled session answers false as a value, not an error, and the poster is not called.
  if (hooks.IsDisabled(session_id)) co_return false;
  co_return co_await poster.PostTitleAsync(std::move(session_id), std::move(title));
}

}  // namespace drav
