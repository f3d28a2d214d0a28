#include "daemon/orchestrator/launch/session_id_detection.h"

#include <set>
#include <utility>

#include "core/async/spawn.h"
#include "core/base/ascii_text.h"
#include "core/harness/claude_session_transcripts.h"
#include "daemon/orchestrator/agent_instance.h"
#include "daemon/orchestrator/launch/transcript_discovery.h"
#include "daemon/worktrees/worktree_info.h"

namespace drav {

namespace asio = boost::asio;

namespace {

std::optional<FoundTranscript> Found(std::optional<SessionTranscriptFile> located) {
  if (!located) return std::nullopt;
  return FoundTranscript{std::move(located->session_id), std::move(located->path)};
}

class ClaudeTranscriptFinder final : public ISessionTranscriptFinder {
 public:
  std::optional<FoundTranscript> FindSession(const std::string& directory, const std::string& session_id) override {
    return Found(SessionTranscriptLocator::TryLocateSession(directory, session_id));
  }
  std::optional<FoundTranscript> FindWinner(const std::string& directory, const std::string& cwd,
                                            std::chrono::system_clock::time_point since) override {
    return Found(SessionTranscriptLocator::TryLocateWinner(directory, cwd, since, &excluded_));
  }

 private:
  std::set<std::string> excluded_;
};

// The discovery loop over one agent's locator.
class OrchestratorDiscovery final : public IDiscoveryRunner {
 public:
  OrchestratorDiscovery(asio::any_io_executor executor, TranscriptDiscovery& discovery,
                        std::shared_ptr<AgentInstance> agent)
      : executor_(std::move(executor)), discovery_(discovery), agent_(std::move(agent)) {}

  Completion<Done> Run(TranscriptLocator locator) override {
    Completion<Done> done(executor_);
    Spawn(executor_, "session id detection " + agent_->id,
          [](TranscriptDiscovery& discovery, std::shared_ptr<AgentInstance> agent, TranscriptLocator locator,
             Completion<Done> done) -> asio::awaitable<void> {
            co_await discovery.RunDiscoveryAsync(std::move(agent), std::move(locator));
            done.TrySet(Done{});
          }(discovery_, agent_, std::move(locator), done));
    return done;
  }

 private:
  asio::any_io_executor executor_;
  TranscriptDiscovery& discovery_;
  std::shared_ptr<AgentInstance> agent_;
};

}  // namespace

TranscriptSessionDetection::TranscriptSessionDetection(asio::any_io_executor executor, TranscriptDiscovery& discovery,
                                                       std::string claude_config_home, Logger logger)
    : executor_(std::move(executor)),
      discovery_(discovery),
      claude_config_home_(std::move(claude_config_home)),
      logger_(std::move(logger)) {}

std::shared_ptr<ISessionTranscriptFinder> TranscriptSessionDetection::ClaudeFinder() {
  return std::make_shared<ClaudeTranscriptFinder>();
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
  // Only Claude Code's transcripts are looked for here.
  const DetectionLocators locators{.claude = ClaudeFinder(),
                                   .codex = std::make_shared<NoSessionTranscripts>(),
                                   .muse = std::make_shared<NoMuseTranscripts>()};
  OrchestratorDiscovery run(executor_, discovery_, agent);
  return DetectSessionIdAsync(executor_, detection, agent->vendor, spawned, locators, run, logger_);
}

}  // namespace drav
