#pragma once

// The daemon recorder's collaborators as the daemon composes them: the
// recording hub link over its own hub connection, the session-end posts to
// the server, the capture scope of the daemon's profile, and the ports by
// which the orchestrator and the control socket reach the recorder.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "core/base/shared.h"
#include "core/config/local_intelligence.h"
#include "core/http/brindaval_server.h"
#include "core/recording/recorder_claims.h"
#include "daemon/config/daemon_config.h"
#include "daemon/host/account_readings.h"
#include "daemon/hub/hub_credentials.h"
#include "daemon/orchestrator/acp_transcript_detection.h"
#include "daemon/orchestrator/launch/launch_repo_checks.h"
#include "daemon/orchestrator/local/local_agent_control.h"
#include "daemon/orchestrator/orchestrator_ports.h"
#include "daemon/orchestrator/recording_claim.h"
#include "daemon/recording/claude/claude_judge_recording_warmup.h"
#include "daemon/recording/cli_hand_off.h"
#include "daemon/recording/daemon_recorder.h"
#include "daemon/recording/server_recorder_transport.h"
#include "recording/housekeeping/command_runner.h"
#include "recording/housekeeping/git_hook_probe.h"
#include "recording/housekeeping/git_provider_router.h"
#include "recording/housekeeping/recorder_housekeeping.h"
#include "recording/housekeeping/vendor_tables/vendor_title_stores.h"
#include "recording/vendor_tables/vendor_reading_inputs.h"

namespace drav {

// Builds the recording hub connection, with the recording sign-in's bearer
// and refusal report, and the transport over it; a changed sign-in restarts
// it.
class ServerRecorderLinkFactory final : public IRecorderLinkFactory {
 public:
  // Every reference outlives the factory and the links it makes.
  ServerRecorderLinkFactory(boost::asio::any_io_executor executor, const DaemonConfig& config,
                            RecordingHubSignIn& sign_in, const Clock& clock, Logger logger);
  std::unique_ptr<IRecorderLink> Create() override;

 private:
  boost::asio::any_io_executor executor_;
  const DaemonConfig& config_;
  RecordingHubSignIn& sign_in_;
  const Clock& clock_;
  Logger logger_;
};

// The session's commits as the tool's git hook records them: asked only
// when the tool's program beside the daemon is known, else never covered.
// Every session the daemon records it has claimed first. It starts no
// recorder for a subagent a scan found: the subagent-start post lets the
// server claim the child.
class DaemonRecorderHost final : public IRecorderHost, private ISessionClaims {
 public:
  // `runner` outlives the host; `cfg` is the hook's configuration file.
  DaemonRecorderHost(ConfigRoot config, std::optional<std::string> cli, std::string cfg, CommandRunner& runner,
                     CliHandOff& hand_off)
      : config_(std::move(config)), cli_(std::move(cli)), cfg_(std::move(cfg)), runner_(runner), hand_off_(hand_off) {}
  boost::asio::awaitable<bool> StartChildAsync(RecordingSource child, RecorderLog& log) override;
  // There is never one to stop.
  boost::asio::awaitable<bool> StopChildAsync(std::string) override { co_return false; }
  boost::asio::awaitable<CommitObservation> ObserveCommitsAsync(std::string session_id,
                                                                std::optional<std::string> agent_id,
                                                                std::optional<std::string> cwd) override;
  boost::asio::awaitable<bool> CoversCommitsAsync(std::string session_id, std::optional<std::string> cwd) override;
  // "generate-title" with the session, its vendor and the transcript.
  void HandOffTitle(const std::string& session_id, const std::string& vendor, const std::string& value) override {
    hand_off_.HandOffTitle(session_id, vendor, value);
  }

 private:
  bool Claimed(const SessionId&) const override { return true; }

  ConfigRoot config_;
  std::optional<std::string> cli_;
  std::string cfg_;
  CommandRunner& runner_;
  CliHandOff& hand_off_;
};

// The daemon's profile's settings as the capture scope reads them now.
class CaptureScopeProfile final : public IEffectiveProfile {
 public:
  explicit CaptureScopeProfile(const ICaptureScope& scope) : scope_(scope) {}
  std::optional<Profile> Effective() const override { return scope_.Read().profile; }

 private:
  const ICaptureScope& scope_;
};

// One housekeeping per recorded source over the daemon's shared parts: one
// runner for git, gh and glab, one provider router, one commit host, one
// reader of instruction files, one headless title run.
// A session's title is generated only where background intelligence may
// run: for the local installation, only when its recorded choice runs
// models.
class DaemonHousekeepingFactory final : public IRecorderHousekeepingFactory {
 public:
  static constexpr LogMessage kLogNotGeneratingTitle{1588040781, LogLevel::kInformation, "",
                                                     "Not generating a title for {SessionId}: {Reason}"};

  // Every reference outlives the factory and what it makes.
  DaemonHousekeepingFactory(const DaemonConfig& config, Shared<IBrindavalHttpClient> http, const ICaptureScope& scope,
                            IProcessRunner& processes, GitRunner& git, const HarnessRegistry& harnesses,
                            const HeadlessRunRoot& headless_runs, CliHandOff& hand_off,
                            const VendorReadingInputs& vendor_inputs, const Clock& clock);
  std::unique_ptr<IRecorderHousekeeping> Create(const RecordedSource& source, RecorderLog& log, RecorderBeat& beat,
                                                PostCarrier& carrier, IRecordingFinish& finish) override;
  // The headless title run the sessions are titled with.
  ISessionTitleGenerator& Titles() { return titles_; }

 private:
  bool TitlesAllowed(const RecordedSource& source) const;

  // None: the daemon has no local-installation settings, so every server
  // is an ordinary one.
  std::optional<LocalIntelligenceGate> local_gate_;
  std::optional<std::string> server_url_;
  Logger logger_;
  Shared<IBrindavalHttpClient> http_;
  ChildCommandRunner runner_;
  GitProviderRouter router_;
  DaemonRecorderHost host_;
  VendorTitleStores title_stores_;
  CaptureScopeProfile profile_;
  RepositoryHashes hashes_;
  RepoInstructionsReader instructions_;
  ClaudeCliRunner claude_runs_;
  CodexCliRunner codex_runs_;
  HeadlessSessionTitles titles_;
  RecorderHousekeepingParts parts_;
};

// Session ends posted to the server's hooks, spooled when it cannot take them.
class ServerSessionEndPosting final : public ISessionEndPosting {
 public:
  ServerSessionEndPosting(ConfigRoot config, std::string server_url, Shared<IBrindavalHttpClient> http,
                          const Clock& clock, IWhatsDoneGenerator& whats_done, Logger logger);
  boost::asio::awaitable<SessionEndDelivery> PostAsync(RecordedSource source, std::string body) override;

 private:
  ConfigRoot config_;
  std::string server_url_;
  Shared<IBrindavalHttpClient> http_;
  const Clock& clock_;
  IWhatsDoneGenerator& whats_done_;
  Logger logger_;
};

// The daemon's profile's capture scope, read afresh each time.
class ProfileRecordingScope final : public IRecordingScope {
 public:
  explicit ProfileRecordingScope(const ICaptureScope& scope) : scope_(scope) {}
  std::optional<bool> LeftToHooks() const override;
  bool MayImport(std::string_view cwd) const override;

 private:
  const ICaptureScope& scope_;
};

// The recorder as the orchestrator, the launch pipeline and the control
// socket's recording requests reach it.
class DaemonRecorderPorts final : public IRecordingClaimant,
                                  public IAgentRecorder,
                                  public ILocalSourceRecorder,
                                  public ITranscriptObserver {
 public:
  DaemonRecorderPorts(DaemonRecorder& recorder, Shared<const IRecordingScope> scope, std::string claude_home)
      : recorder_(recorder), scope_(std::move(scope)), claude_home_(std::move(claude_home)) {}

  // IRecordingClaimant.
  bool Enabled() const override { return recorder_.Enabled(); }
  boost::asio::awaitable<bool> LeftToHooksAsync(std::optional<std::string> cwd) override;
  boost::asio::awaitable<bool> ClaimAsync(RecordedSource source, CancelToken shutdown) override;
  // No account layouts yet: every session is in the daemon's Claude home.
  std::string ClaudeProjectDir(const std::optional<std::string>& account, std::string_view cwd) const override;
  std::shared_ptr<InputLog> InputLogForNewProcess(const RecordedSource& source) override {
    return recorder_.InputLogForNewProcess(source);
  }
  void StartForAgent(const RecordedSource& source) override { recorder_.StartForAgent(source); }
  void ReleaseClaim(const RecordedSource& source) override { (void)recorder_.Claims().ReleaseClaim(source); }

  // IAgentRecorder.
  boost::asio::awaitable<void> FinishAgentAsync(std::string agent_id, std::chrono::nanoseconds budget) override;
  boost::asio::awaitable<void> StopAsync(const IRecordingsKeptAtShutdown& kept) override;
  boost::asio::awaitable<void> DisposeAsync() override;
  boost::asio::awaitable<void> RestoreAsync(Shared<const IAgentsRunning> running, CancelToken cancel) override;

  // ILocalSourceRecorder.
  bool Undecided() const override { return recorder_.Undecided(); }
  std::string_view OffReason() const override { return recorder_.OffReason(); }
  bool Holds(const RecordedSource& source) const override { return recorder_.Claims().Holds(source.Key()); }
  bool HoldsFresh(const RecordedSource& source) const override { return recorder_.Claims().HoldsFresh(source.Key()); }
  boost::asio::awaitable<bool> TryRecordAsync(RecordedSource source, CancelToken cancel) override;
  boost::asio::awaitable<bool> FinishForHookAsync(std::string session_id, std::optional<ProcessIncarnation> process,
                                                  CancelToken cancel) override;
  boost::asio::awaitable<RecordingDisable> DisableSessionAsync(std::string session_id, CancelToken cancel) override;
  bool HasExited(const ProcessIncarnation& process) const override { return DaemonRecorder::HasExited(process); }

  // ITranscriptObserver.
  void ObserveTranscript(RecordedSource source) override { recorder_.ObserveTranscript(std::move(source)); }

 private:
  DaemonRecorder& recorder_;
  Shared<const IRecordingScope> scope_;
  std::string claude_home_;
};

class ServerConnection;

// The recorder and everything it was composed with, kept alive together.
struct DaemonRecording {
  struct Inputs {
    boost::asio::any_io_executor executor;
    // The recorder reads the daemon's name, server, roots and switch.
    const DaemonConfig& config;
    ServerConnection& control;
    RecordingHubSignIn& sign_in;
    Shared<IBrindavalHttpClient> http;
    Shared<const ICaptureScope> capture_scope;
    IProcessRunner& runner;
    // The one hardened start of the daemon's git children.
    GitRunner& git;
    // Claude Code's configuration home (its transcripts are in "projects").
    std::string claude_home;
    // Where the title runs find Claude Code and Codex.
    const HarnessRegistry& harnesses;
    // Where the title runs get their private directories.
    const HeadlessRunRoot& headless_runs;
    // The sessions folder of Codex's home (its rollouts).
    std::string codex_sessions;
  };
  // Builds the recorder (connecting nothing) and has it hear the server's
  // no to the recording question.
  static std::shared_ptr<DaemonRecording> Compose(Inputs inputs);

  Shared<const ICaptureScope> capture_scope;
  // The one set of Cursor markers of the recorders and the spool drain,
  // with its failure log.
  std::unique_ptr<RecorderLog> cursor_marker_log;
  std::unique_ptr<CursorMarkers> cursor_markers;
  // Codex rollouts' usage readings go to their registered accounts.
  std::unique_ptr<RegistryCodexReadingAccounts> codex_accounts;
  std::unique_ptr<NoAntigravityUsageRows> antigravity_usage;
  // The above, and the Copilot harness's VS Code workspace storage folders,
  // as the vendors' recording reads them.
  std::unique_ptr<VendorReadingInputs> vendor_inputs;
  std::unique_ptr<CliHandOff> cli;
  std::unique_ptr<ServerRecorderLinkFactory> links;
  std::unique_ptr<DaemonHousekeepingFactory> housekeeping;
  std::unique_ptr<ServerSessionEndPosting> session_ends;
  std::unique_ptr<ClaudeJudgeRecordingWarmup> warmup;
  std::unique_ptr<DaemonRecorder> recorder;
  Shared<DaemonRecorderPorts> ports;
};

}  // namespace drav
