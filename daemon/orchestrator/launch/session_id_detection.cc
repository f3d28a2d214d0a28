#include "daemon/orchestrator/launch/session_id_detection.h"

#include <set>
#include <utility>

#include "core/async/spawn.h"
#include "core/base/ascii_text.h"
#include "core/harness/claude_session_transcripts.h"
#include "daemon/orchestrator/agent_orchestrator.h"
#include "daemon/worktrees/worktree_info.h"

namespace drav {

namespace asio = boost::asio;

namespace {

std::optional<FoundTranscript> Found(std::optional<SessionTranscriptFile> located) {
  if (!located) return std::nullopt;
  return FoundTranscript{std::move(located->session_id), std::move(located->path)};
}

}  // namespace

TranscriptSessionDetection::TranscriptSessionDetection(asio::any_io_executor executor, AgentOrchestrator& orchestrator,
                                                       std::string claude_config_home, Logger logger)
    : executor_(std::move(executor)),
      orchestrator_(orchestrator),
      claude_config_home_(std::move(claude_config_home)),
      logger_(std::move(logger)) {}

SessionTranscriptFinders TranscriptSessionDetection::ClaudeFinders() {
  SessionTranscriptFinders finders;
  finders.session = [](const std::string& directory, const std::string& session_id) {
    return Found(SessionTranscriptLocator::TryLocateSession(directory, session_id));
  };
  // One set of excluded paths per locator, kept between its polls.
  finders.winner = [excluded = std::make_shared<std::set<std::string>>()](
                       const std::string& directory, const std::string& cwd,
                       std::chrono::system_clock::time_point since) {
    return Found(SessionTranscriptLocator::TryLocateWinner(directory, cwd, since, excluded.get()));
  };
  return finders;
}

std::optional<Completion<Done>> TranscriptSessionDetection::DetectAsync(std::shared_ptr<AgentInstance> agent,
                                                                        std::chrono::system_clock::time_point spawned) {
  if (!EqualsIgnoreAsciiCase(agent->vendor, "claude")) return std::nullopt;
  DetectionAgent detection{.id = agent->id,
                           .session_id = agent->session_id,
                           .vendor_session = agent->vendor_session,
                           .work = agent->work,
                           .cwd = agent->worktree ? agent->worktree->path : agent->repo_path};
  detection.transcript_directory = ClaudePaths::ProjectDir(claude_config_home_, detection.cwd);
  DetectionLocators locators{.claude = ClaudeFinders()};
  DiscoveryRunner run = [this, agent](TranscriptLocator locator) {
    Completion<Done> done(executor_);
    Spawn(executor_, "session id detection " + agent->id,
          [](AgentOrchestrator& orchestrator, std::shared_ptr<AgentInstance> agent, TranscriptLocator locator,
             Completion<Done> done) -> asio::awaitable<void> {
            co_await orchestrator.RunDiscoveryAsync(std::move(agent), std::move(locator));
            done.TrySet(Done{});
          }(orchestrator_, agent, std::move(locator), done));
    return done;
  };
  return DetectSessionIdAsync(executor_, detection, agent->vendor, spawned, locators, run, logger_);
}

}  // namespace drav
