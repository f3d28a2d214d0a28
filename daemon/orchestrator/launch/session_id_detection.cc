/*
 * Chooses how an agent's transcript is searched for and starts that search as a background task.
 * DetectAsync reads the vendor's traits, works out the directory to search and passes fresh
 * finders, together with a runner, to DetectSessionIdAsync. The runner spawns the discovery loop
 * over the locator it is given and completes its task when the loop ends. For rollout vendors it
 * first wraps the locator, so that the poll that finds the file also starts a recording claim. The
 * finders keep state between polls, which is why they are made anew for each detection.
 */
#include "daemon/orchestrator/launch/session_id_detection.h"

#include <set>
#include <utility>

#include "core/accounts/account_resolution.h"
#include "core/async/spawn.h"
#include "core/contracts/vendor_facts.h"
#include "core/harness/claude/claude_paths.h"
#include "core/harness/claude/claude_session_transcripts.h"
#include "core/harness/codex/codex_paths.h"
#include "core/harness/codex/codex_session_rollout_locator.h"
#include "core/harness/disabled_sessions.h"
#include "daemon/orchestrator/agent_instance.h"
#include "daemon/orchestrator/launch/transcript_discovery.h"
#include "daemon/orchestrator/recording_claim.h"
#include "daemon/worktrees/worktree_info.h"

namespace drav {

namespace asio = boost::asio;

namespace {

// An empty result stays empty, so a miss passes through both overloads unchanged; id and path are
// moved out of the located file.
std::optional<FoundTranscript> Found(std::optional<SessionTranscriptFile> located) {
  if (!located) return std::nullopt;
  return FoundTranscript{std::move(located->session_id), std::move(located->path)};
}

class ClaudeTranscriptFinder final : public ISessionTranscriptFinder {
 public:
  // The lookup by id does not consult the excluded paths; they matter only to the winner search.
  std::optional<FoundTranscript> FindSession(const std::string& directory, const std::string& session_id) override {
    return Found(SessionTranscriptLocator::TryLocateSession(directory, session_id));
  }
  std::optional<FoundTranscript> FindWinner(const std::string& directory, const std::string& cwd,
                                            std::chrono::system_clock::time_point since) override {
    return Found(SessionTranscriptLocator::TryLocateWinner(directory, cwd, since, &excluded_));
  }

 private:
  // Handed to the locator by pointer on each winner search, so what one poll adds is still there
  // at the next. Sharing one finder between agents would mix their exclusions.
  std::set<std::string> excluded_;
};

std::optional<FoundTranscript> Found(std::optional<CodexRollout> located) {
  if (!located) return std::nullopt;
  return FoundTranscript{std::move(located->session_id), std::move(located->path)};
}

class CodexRolloutFinder final : public ISessionTranscriptFinder {
 public:
  std::optional<FoundTranscript> FindSession(const std::string& directory, const std::string& session_id) override {
    return Found(CodexSessionRolloutLocator::TryLocateSession(directory, session_id));
  }
  // A listing error is this poll's miss; the next poll lists again.
  std::optional<FoundTranscript> FindWinner(const std::string& directory, const std::string& cwd,
                                            std::chrono::system_clock::time_point since) override {
    Result<std::optional<CodexRollout>> winner =
        CodexSessionRolloutLocator::TryLocateWinner(directory, cwd, since, &rejected_);
    // The error is dropped here, so the caller cannot tell a failed listing from a search that
    // found nothing.
    if (!winner) return std::nullopt;
    return Found(std::move(*winner));
  }

 private:
  // Lives as long as the finder, so a rollout rejected in one poll need not be judged again in the
  // next.
  std::set<std::string> rejected_;
};

// Claims the agent's rollout for the recorder once it is found, and starts
// its recording.
class RecordedRolloutLocator final : public ITranscriptLocator {
 public:
  RecordedRolloutLocator(TranscriptLocator inner, asio::any_io_executor executor, IRecordingClaimant& recorder,
                         std::shared_ptr<AgentInstance> agent, CancelToken shutdown)
      : inner_(std::move(inner)),
        executor_(std::move(executor)),
        recorder_(recorder),
        agent_(std::move(agent)),
        shutdown_(std::move(shutdown)) {}

  // Returns what the inner locator found whether or not a claim is started, so recording never
  // holds back the link to the session. Private agents and a disabled recorder get the link
  // without a claim.
  std::optional<FoundTranscript> Locate() override {
    std::optional<FoundTranscript> found = inner_->Locate();
    if (!found || claimed_ || agent_->is_private || !recorder_.Enabled()) return found;
    // The recorder is given the canonical form of the id, while the caller still gets the id as
    // found. An id with no canonical form starts no claim and leaves claimed_ unset.
    const std::optional<std::string> session = SessionIdNames::Canonical(found->session_id);
    if (!session) return found;
    // Set before the spawn, so a later call that finds the file again starts no second claim. It
    // stays set even when the claim is refused, so there is one attempt per locator.
    claimed_ = true;
    RecordedSource source;
    source.agent_id = agent_->id;
    source.session_id = *session;
    source.transcript_path = found->path;
    // Made only for a vendor whose row finds its rollouts, so its row is
    // the agent's own.
    source.vendor = std::string(HarnessNames::VendorId(HostedVendorTraits::OfIgnoringCase(agent_->vendor).harness));
    // The same choice as the working directory in DetectAsync: the worktree when the agent has
    // one, else the repository.
    source.cwd = agent_->worktree ? agent_->worktree->path : agent_->repo_path;
    // The lambda captures nothing and takes its values as parameters, which the coroutine frame
    // keeps; captures would die with the temporary lambda. The recorder is held by reference and
    // must outlive the task. Recording starts only if the claim succeeds, and the token follows
    // the daemon's shutdown, not the agent's exit.
    Spawn(executor_, "codex rollout recording " + agent_->id,
          [](IRecordingClaimant& recorder, RecordedSource source, CancelToken shutdown) -> asio::awaitable<void> {
            if (co_await recorder.ClaimAsync(source, shutdown)) recorder.StartForAgent(source);
          }(recorder_, std::move(source), shutdown_));
    return found;
  }

 private:
  TranscriptLocator inner_;
  asio::any_io_executor executor_;
  IRecordingClaimant& recorder_;
  std::shared_ptr<AgentInstance> agent_;
  CancelToken shutdown_;
  bool claimed_ = false;
};

// The discovery loop over one agent's locator; a Codex agent's found
// rollout is recorded too.
class OrchestratorDiscovery final : public IDiscoveryRunner {
 public:
  OrchestratorDiscovery(asio::any_io_executor executor, TranscriptDiscovery& discovery,
                        std::shared_ptr<AgentInstance> agent, IRecordingClaimant& recorder)
      : executor_(std::move(executor)), discovery_(discovery), agent_(std::move(agent)), recorder_(recorder) {}

  Completion<Done> Run(TranscriptLocator locator) override {
    // The vendor is checked here and not in the wrapper, so RecordedRolloutLocator can rely on its
    // agent being one whose sessions are rollouts.
    if (HostedVendorTraits::OfIgnoringCase(agent_->vendor).session_finding ==
        SessionTranscriptFinding::kSessionRollout) {
      locator = std::make_shared<RecordedRolloutLocator>(std::move(locator), executor_, recorder_, agent_,
                                                         discovery_.ShutdownToken());
    }
    Completion<Done> done(executor_);
    // The task gets copies, or references to objects that outlive it, and nothing of this runner,
    // which DetectAsync keeps on its stack. The completion is set after RunDiscoveryAsync, which
    // logs its failures instead of throwing, so a failed search completes the task as well.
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
  IRecordingClaimant& recorder_;
};

}  // namespace

TranscriptSessionDetection::TranscriptSessionDetection(asio::any_io_executor executor, TranscriptDiscovery& discovery,
                                                       std::string home, std::string claude_config_home,
                                                       std::string codex_sessions, Shared<IMuseTranscripts> muse,
                                                       IRecordingClaimant& recorder, Logger logger)
    : executor_(std::move(executor)),
      discovery_(discovery),
      home_(std::move(home)),
      claude_config_home_(std::move(claude_config_home)),
      codex_sessions_(std::move(codex_sessions)),
      muse_(std::move(muse)),
      recorder_(recorder),
      logger_(std::move(logger)) {}

Shared<ISessionTranscriptFinder> TranscriptSessionDetection::ClaudeFinder() {
  return MakeShared<ClaudeTranscriptFinder>();
}

Shared<ISessionTranscriptFinder> TranscriptSessionDetection::CodexFinder() { return MakeShared<CodexRolloutFinder>(); }

std::optional<Completion<Done>> TranscriptSessionDetection::DetectAsync(std::shared_ptr<AgentInstance> agent,
                                                                        std::chrono::system_clock::time_point spawned) {
  // Decides everything below: no finding starts nothing, a rollout is searched in a sessions
  // directory, an own locator gets no directory, and the rest use a Claude project directory.
  const SessionTranscriptFinding finding = HostedVendorTraits::OfIgnoringCase(agent->vendor).session_finding;
  if (finding == SessionTranscriptFinding::kNone) return std::nullopt;
  const bool rollout = finding == SessionTranscriptFinding::kSessionRollout;
  const bool own_locator = finding == SessionTranscriptFinding::kOwnLocator;
  // An app-server agent's transcript is its own envelope stream.
  if (rollout && agent->runtime->RuntimeTransport() != "pty") return std::nullopt;
  // Ids and working directory are taken as they stand at this moment; the discovery loop itself
  // works on the live agent.
  DetectionAgent detection{.id = agent->id,
                           .session_id = agent->session_id,
                           .vendor_session = agent->vendor_session,
                           .work = agent->work,
                           .cwd = agent->worktree ? agent->worktree->path : agent->repo_path,
                           .runtime = agent->runtime};
  // A vendor's own locator knows its own folders.
  if (!own_locator && agent->account) {
    // An account's directory replaces the default home. For example, a rollout agent whose account
    // directory is "work" is searched in the sessions under OfAccount(home_, "work"), and one
    // without an account in codex_sessions_.
    const std::string& directory = agent->account->directory;
    detection.transcript_directory =
        rollout ? CodexPaths::OfAccount(home_, directory).Sessions()
                : ClaudePaths::ProjectDir(ClaudePaths::OfAccount(home_, directory).ConfigDir(), detection.cwd);
  } else if (!own_locator) {
    // Claude's directory is derived from the working directory, while the rollout directory is the
    // same for every working directory; there the winner search has to tell sessions apart by the
    // cwd it is given.
    detection.transcript_directory =
        rollout ? codex_sessions_ : ClaudePaths::ProjectDir(claude_config_home_, detection.cwd);
  }
  // The two finders are new for this agent, while the Muse source is one object shared by all
  // detections.
  const DetectionLocators locators{.claude = ClaudeFinder(),
                                   .codex = CodexFinder(),
                                   .muse = muse_};
  OrchestratorDiscovery run(executor_, discovery_, agent, recorder_);
  return DetectSessionIdAsync(executor_, detection, agent->vendor, spawned, locators, run, logger_);
}

}  // namespace drav
