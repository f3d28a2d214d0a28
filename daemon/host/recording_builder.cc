/*
 * Wires up the recorder and the transcript journal sweep from parts that other builders have
 * already made. The capture scope is shared between the recorder and the result, and the journal
 * lock table between the sweep and whoever uses the returned table. The sweep runs inside a
 * background service, which also answers its question whether a journal still belongs to an agent
 * by asking the agent table.
 */
#include "daemon/host/recording_builder.h"

#include "core/harness/codex/codex_paths.h"
#include "core/http/brindaval_http_services.h"
#include "core/recording/journal_path_locks.h"
#include "core/recording/transcript_journal_sweep.h"
#include "daemon/host/daemon_recorder_wiring.h"
#include "daemon/host/vendor_config_homes.h"
#include "daemon/orchestrator/agent_table.h"
#include "daemon/orchestrator/launch/launch_repo_checks.h"

namespace drav {
namespace {

// The transcript journal sweep, a pass a day on the host's stop token. The
// start-up pass is run by the start-up sequence.
class TranscriptJournalSweepService final : public BackgroundService, private ILiveJournalStems {
 public:
  // The sweep is given this object and the lock table by dereference, so sweep_ has to stay the
  // last member: it is then built after locks_ and destroyed before it. The lock table is read
  // from the member because the argument has been moved from by then.
  TranscriptJournalSweepService(boost::asio::any_io_executor executor, std::string state_directory,
                                std::weak_ptr<const AgentTable> agents, std::shared_ptr<JournalPathLocks> locks)
      : BackgroundService(std::move(executor)),
        agents_(std::move(agents)),
        locks_(std::move(locks)),
        sweep_(std::move(state_directory), SystemClock(),
               LoggerFactory::Instance().CreateLogger("drav.Recording.TranscriptJournalSweep"), *this, *locks_) {}
  std::string_view Name() const override { return "TranscriptJournalSweep"; }
  TranscriptJournalSweep& Sweep() { return sweep_; }

 protected:
  boost::asio::awaitable<void> RunAsync(CancelToken stopping) override { co_await sweep_.RunAsync(stopping); }

 private:
  bool IsLiveJournalStem(std::string_view stem) const override {
    // The table is held weakly, so the service does not keep it alive. Once it is gone, this
    // returns false for every stem.
    std::shared_ptr<const AgentTable> agents = agents_.lock();
    return agents && agents->IsLiveJournalStem(stem);
  }

  std::weak_ptr<const AgentTable> agents_;
  std::shared_ptr<JournalPathLocks> locks_;
  TranscriptJournalSweep sweep_;
};

}  // namespace

RecordingAndSpools BuildRecordingAndSpools(boost::asio::any_io_executor executor, const DaemonConfig& config,
                                           Shared<const HarnessRegistry> harnesses, const HubLink& hub,
                                           const WorktreesAndResume& worktrees, const HeadlessRunRoot& headless_runs,
                                           std::weak_ptr<const AgentTable> agents) {
  // The paths and profiles are dereferenced without a test, so the configuration must already be
  // complete here.
  Shared<const ICaptureScope> capture_scope = MakeShared<ProfileCaptureScope>(
      *config.paths.config_root, *config.start.profiles, config.paths.home->path, config.hub.server_url);
  // The recorder connects nothing here: its hub link is built on first need.
  std::shared_ptr<DaemonRecording> recording = DaemonRecording::Compose(DaemonRecording::Inputs{
      .executor = executor,
      .config = config,
      .control = *hub.connection,
      .sign_in = *hub.recording_sign_in,
      .http = hub.services->Get<IBrindavalHttpClient>(),
      .capture_scope = capture_scope,
      .runner = *worktrees.process_runner,
      .git = *worktrees.git_runner,
      .claude_home = ClaudeConfigHome(config),
      .harnesses = *harnesses,
      .headless_runs = headless_runs,
      .codex_sessions = CodexPaths(config.paths.home->path, CodexConfigHome(config)).Sessions()});
  auto journal_locks = std::make_shared<JournalPathLocks>(SystemClock());
  Shared<TranscriptJournalSweepService> sweep = MakeShared<TranscriptJournalSweepService>(
      executor, config.paths.store->StateDirectory(config.hub.name), std::move(agents), journal_locks);
  // journal_sweep shares ownership with the service but points at the sweep inside it, so holding
  // that pointer alone keeps the whole service alive.
  return RecordingAndSpools{.capture_scope = std::move(capture_scope),
                            .recording = std::move(recording),
                            .journal_locks = std::move(journal_locks),
                            .journal_sweep = std::shared_ptr<TranscriptJournalSweep>(
                                std::shared_ptr<TranscriptJournalSweepService>(sweep), &sweep->Sweep()),
                            .journal_sweep_service = sweep};
}

}  // namespace drav
