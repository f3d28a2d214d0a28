#include "daemon/host/daemon_recorder_wiring.h"

#include <utility>

#include "core/async/spawn.h"
#include "core/fs/atomic_write.h"
#include "core/fs/path_safety.h"
#include "core/fs/path_text.h"
#include "core/harness/claude/claude_harness.h"
#include "core/harness/claude/claude_paths.h"
#include "core/harness/hosted_agent.h"
#include "core/harness/opencode/opencode_harness.h"
#include "core/harness/vendor_tables/vendor_harnesses.h"
#include "core/http/server_identity.h"
#include "core/recording/watcher_paths.h"
#include "daemon/host/debug_tick.h"
#include "daemon/hub/daemon_hub.h"
#include "daemon/hub/server_connection.h"
#include "daemon/recording/session_end_poster.h"
#include "recording/recorder_log.h"

namespace drav {

namespace asio = boost::asio;

namespace {

// Lines as they are, each message under its own id and level: the
// transport's and the Cursor markers'.
class UnkeyedLog final : public RecorderLog {
 public:
  explicit UnkeyedLog(Logger logger) : logger_(std::move(logger)) {}
  void Write(std::string_view line) override { logger_.Log(recorder_log::kLogTransport, line); }
  void Entry(const LogMessage& message, std::string_view text) override {
    logger_.Log(recorder_log::Unkeyed(message), text);
  }

 private:
  Logger logger_;
};

// A source may be registered while its claim file names this daemon.
class ClaimFileCheck final : public IRecordingClaimCheck {
 public:
  explicit ClaimFileCheck(RecorderClaims claims) : claims_(std::move(claims)) {}
  bool Keeps(const RecordingSource& source) const override { return claims_.Keeps(source.Key()); }

 private:
  RecorderClaims claims_;
};

class ServerRecorderLink final : public IRecorderLink {
 public:
  ServerRecorderLink(asio::any_io_executor executor, std::unique_ptr<signalr::HubConnection> hub, const Clock& clock,
                     RecorderClaims claims, Logger logger)
      : log_(std::move(logger)),
        check_(std::move(claims)),
        transport_(
            std::make_shared<ServerRecorderTransport>(std::move(executor), std::move(hub), clock, log_, check_)) {}

  ISilenceableRecorderTransport& Transport() override { return *transport_; }
  asio::awaitable<void> DisposeAsync() override { co_await transport_->DisposeAsync(); }
  std::weak_ptr<IRestartableLink> Restartable() const { return transport_; }

 private:
  UnkeyedLog log_;
  ClaimFileCheck check_;
  std::shared_ptr<ServerRecorderTransport> transport_;
};

// One source's poster lines: "Recording {Key}: {Message}".
class EndPostLog final : public RecorderLog {
 public:
  EndPostLog(Logger logger, std::string key) : logger_(std::move(logger)), key_(std::move(key)) {}
  void Write(std::string_view line) override { logger_.Log(recorder_log::kLogRecorder, key_, line); }
  void Entry(const LogMessage& message, std::string_view text) override {
    logger_.Log(recorder_log::Keyed(message), key_, text);
  }

 private:
  Logger logger_;
  std::string key_;
};

}  // namespace

ServerRecorderLinkFactory::ServerRecorderLinkFactory(asio::any_io_executor executor, const DaemonConfig& config,
                                                     RecordingHubSignIn& sign_in, const Clock& clock, Logger logger)
    : executor_(std::move(executor)), config_(config), sign_in_(sign_in), clock_(clock), logger_(std::move(logger)) {}

std::unique_ptr<IRecorderLink> ServerRecorderLinkFactory::Create() {
  std::unique_ptr<signalr::HubConnection> hub =
      DaemonHub::Build(executor_, config_, sign_in_.AccessTokenProvider(), sign_in_.BearerRejected(), clock_);
  auto link =
      std::make_unique<ServerRecorderLink>(executor_, std::move(hub), clock_,
                                           RecorderClaims(WatcherPaths::FromEnvironment(*config_.paths.config_root),
                                                          clock_, config_.hub.name, SystemAtomicWriteCalls()),
                                           logger_);
  // A new sign-in restarts the recording connection with the new identity.
  sign_in_.OnRestart(link->Restartable());
  return link;
}

asio::awaitable<bool> DaemonRecorderHost::StartChildAsync(RecordingSource child, RecorderLog& log) {
  log.Write("A scan asked for a recorder for " + child.Key() + ", and the daemon starts none for a scan");
  co_return false;
}

asio::awaitable<CommitObservation> DaemonRecorderHost::ObserveCommitsAsync(std::string session_id,
                                                                           std::optional<std::string> agent_id,
                                                                           std::optional<std::string> cwd) {
  if (!cli_) co_return CommitObservation::Uncovered();
  co_return co_await GitHookProbe::ObservationAsync(config_, std::move(session_id), std::move(agent_id), std::move(cwd),
                                                    *this, *cli_, cfg_, runner_);
}

asio::awaitable<bool> DaemonRecorderHost::CoversCommitsAsync(std::string session_id, std::optional<std::string> cwd) {
  if (!cli_) co_return false;
  co_return co_await GitHookProbe::CoversAsync(std::move(session_id), std::move(cwd), *this, *cli_, cfg_, runner_);
}

DaemonHousekeepingFactory::DaemonHousekeepingFactory(const DaemonConfig& config, Shared<IBrindavalHttpClient> http,
                                                     const ICaptureScope& scope, IProcessRunner& processes,
                                                     GitRunner& git, const HarnessRegistry& harnesses,
                                                     const HeadlessRunRoot& headless_runs, CliHandOff& hand_off,
                                                     const VendorReadingInputs& vendor_inputs, const Clock& clock)
    : local_gate_(config.paths.local_root ? std::optional<LocalIntelligenceGate>(LocalIntelligenceGate::For(
                                                *config.paths.config_root, *config.paths.local_root))
                                          : std::nullopt),
      server_url_(config.hub.server_url),
      logger_(LoggerFactory::Instance().CreateLogger("drav.Recording.DaemonRecorder")),
      http_(std::move(http)),
      runner_(processes, git, clock),
      router_(clock),
      host_(*config.paths.config_root, config.paths.drav_cli_path, GitHookProbe::FileIn(config.paths.home->path),
            runner_, hand_off),
      title_stores_(harnesses.Of<CursorHarness>().Paths().ChatsDir()),
      profile_(scope),
      instructions_(git),
      claude_runs_(processes, harnesses, headless_runs, clock),
      codex_runs_(processes, harnesses, headless_runs, clock),
      // The configured program when it is not the plain name the registry
      // looks up on the agents' PATH.
      titles_(claude_runs_, codex_runs_, profile_,
              config.programs.claude_path == harnesses.Of<ClaudeHarness>().CliBinary()
                  ? std::nullopt
                  : std::optional<std::string>(config.programs.claude_path),
              clock, LoggerFactory::Instance().CreateLogger("drav.Recording.TitleGeneration")),
      parts_{.config = *config.paths.config_root,
             .server_url = config.hub.server_url,
             .home = config.paths.home->path,
             .http = *http_,
             .router = router_,
             .runner = runner_,
             .host = host_,
             .title_stores = title_stores_,
             .profile = profile_,
             .hashes = hashes_,
             .instructions = instructions_,
             .titles = titles_,
             .time = clock,
             .vendor_inputs = vendor_inputs} {}

std::unique_ptr<IRecorderHousekeeping> DaemonHousekeepingFactory::Create(const RecordedSource& source, RecorderLog& log,
                                                                         RecorderBeat& beat, PostCarrier& carrier,
                                                                         IRecordingFinish& finish) {
  if (source.skip_title || TitlesAllowed(source)) {
    return std::make_unique<RecorderHousekeeping>(source, parts_, carrier, log, beat, finish);
  }
  RecordedSource untitled = source;
  untitled.skip_title = true;
  return std::make_unique<RecorderHousekeeping>(untitled, parts_, carrier, log, beat, finish);
}

bool DaemonHousekeepingFactory::TitlesAllowed(const RecordedSource& source) const {
  if (!local_gate_ || local_gate_->Allows(server_url_)) return true;
  logger_.Log(kLogNotGeneratingTitle, source.session_id, LocalIntelligenceGate::kRefusalReason);
  return false;
}

ServerSessionEndPosting::ServerSessionEndPosting(ConfigRoot config, std::string server_url,
                                                 Shared<IBrindavalHttpClient> http, const Clock& clock,
                                                 IWhatsDoneGenerator& whats_done, Logger logger)
    : config_(std::move(config)),
      server_url_(std::move(server_url)),
      http_(std::move(http)),
      clock_(clock),
      whats_done_(whats_done),
      logger_(std::move(logger)) {}

asio::awaitable<SessionEndDelivery> ServerSessionEndPosting::PostAsync(RecordedSource source, std::string body) {
  EndPostLog log(logger_, source.Key());
  SessionEndPoster poster(config_, server_url_, *http_, clock_, log, whats_done_, SystemAtomicWriteCalls());
  co_return co_await poster.PostAsync(source.session_id, source.vendor, std::move(body), "Process-exit");
}

std::optional<bool> ProfileRecordingScope::LeftToHooks() const {
  const CaptureProfile read = scope_.Read();
  if (!read.readable) return std::nullopt;
  return AgentCaptureScope::Configured(read.profile ? &*read.profile : nullptr);
}

bool ProfileRecordingScope::MayImport(std::string_view cwd) const {
  const CaptureProfile read = scope_.Read();
  if (!read.readable) return false;
  if (!AgentCaptureScope::Configured(read.profile ? &*read.profile : nullptr)) return true;
  return !scope_.IsOutOfScope(cwd, *read.profile);
}

std::string DaemonRecorderPorts::ClaudeProjectDir(const std::optional<std::string>&, std::string_view cwd) const {
  return ClaudePaths::ProjectDir(claude_home_, cwd);
}

asio::awaitable<bool> DaemonRecorderPorts::LeftToHooksAsync(std::optional<std::string>) {
  co_return scope_->LeftToHooks().value_or(true);
}

asio::awaitable<bool> DaemonRecorderPorts::ClaimAsync(RecordedSource source, CancelToken shutdown) {
  co_return co_await recorder_.Claims().ClaimAsync(std::move(source), std::move(shutdown));
}

asio::awaitable<void> DaemonRecorderPorts::FinishAgentAsync(std::string agent_id, std::chrono::nanoseconds budget) {
  co_await recorder_.FinishAgentAsync(std::move(agent_id), budget);
}

asio::awaitable<void> DaemonRecorderPorts::StopAsync(const IRecordingsKeptAtShutdown& kept) {
  co_await recorder_.StopAsync(kept, CancelToken());
}

asio::awaitable<void> DaemonRecorderPorts::DisposeAsync() { co_await recorder_.DisposeAsync(); }

asio::awaitable<void> DaemonRecorderPorts::RestoreAsync(Shared<const IAgentsRunning> running, CancelToken cancel) {
  co_await recorder_.RestoreAsync(*scope_, cancel);
  recorder_.SettleRestoredAsync(std::move(running));
}

asio::awaitable<bool> DaemonRecorderPorts::TryRecordAsync(RecordedSource source, CancelToken cancel) {
  co_return co_await recorder_.TryRecordAsync(std::move(source), std::move(cancel));
}

asio::awaitable<bool> DaemonRecorderPorts::FinishForHookAsync(std::string session_id,
                                                              std::optional<ProcessIncarnation> process,
                                                              CancelToken cancel) {
  co_return co_await recorder_.FinishForHookAsync(std::move(session_id), std::move(process), std::move(cancel));
}

asio::awaitable<RecordingDisable> DaemonRecorderPorts::DisableSessionAsync(std::string session_id, CancelToken cancel) {
  co_return co_await recorder_.Disabling().DisableSessionAsync(std::move(session_id), std::move(cancel));
}

namespace {

std::vector<std::string> RecordedTranscriptRoots(const DaemonRecording::Inputs& in) {
  const CopilotPaths& copilot = in.harnesses.Of<CopilotHarness>().Paths();
  std::vector<std::string> roots{
      ClaudePaths::Projects(in.claude_home), in.codex_sessions, in.harnesses.Of<GeminiHarness>().Paths().TmpDir(),
      JoinPath(copilot.Home(), "session-state"), JoinPath(in.harnesses.Of<CursorHarness>().Paths().Home(), ".cursor"),
      in.harnesses.Of<OpenCodeHarness>().Paths().DataDir(),
      // Mistral Vibe's live transcripts, kept from its stores.
      in.config.paths.config_root->Path("mistral-vibe"), in.harnesses.Of<AntigravityHarness>().Paths().Root(),
      in.harnesses.Of<KiroHarness>().Paths().Home(), in.harnesses.Of<GrokHarness>().Paths().SessionsDir(),
      in.harnesses.Of<MuseHarness>().Paths().SessionsDir()};
  roots.insert(roots.end(), copilot.VsCodeWorkspaceStorageDirs().begin(), copilot.VsCodeWorkspaceStorageDirs().end());
  return roots;
}

}  // namespace

std::shared_ptr<DaemonRecording> DaemonRecording::Compose(Inputs in) {
  const DaemonConfig& config = in.config;
  const Clock& clock = SystemClock();
  // The CLI beside the daemon, else the configured tool, found on the login
  // shell's PATH when the hand-off starts it.
  const std::optional<std::string> cli_program = config.paths.drav_cli_path
                                                     ? config.paths.drav_cli_path
                                                     : std::optional<std::string>(config.programs.brindaval_path);
  auto cli = std::make_unique<CliHandOff>(in.executor, in.runner, cli_program, config.hub.server_url,
                                          config.paths.config_root->Directory(),
                                          LoggerFactory::Instance().CreateLogger("drav.Recording.DaemonRecorder"));
  auto links = std::make_unique<ServerRecorderLinkFactory>(
      in.executor, config, in.sign_in, clock,
      LoggerFactory::Instance().CreateLogger("drav.Recording.ServerRecorderTransport"));
  std::unique_ptr<RecorderLog> cursor_marker_log =
      std::make_unique<UnkeyedLog>(LoggerFactory::Instance().CreateLogger("drav.Recording.CursorMarkers"));
  auto cursor_markers = std::make_unique<CursorMarkers>(*config.paths.config_root, clock, *cursor_marker_log);
  auto codex_accounts = std::make_unique<RegistryCodexReadingAccounts>(config.paths.accounts);
  auto antigravity_usage = std::make_unique<NoAntigravityUsageRows>();
  auto vendor_inputs = std::make_unique<VendorReadingInputs>(VendorReadingInputs{
      .cursor_markers = *cursor_markers,
      .vscode_workspace_storage_dirs = in.harnesses.Of<CopilotHarness>().Paths().VsCodeWorkspaceStorageDirs(),
      .antigravity_usage = *antigravity_usage,
      .codex_accounts = *codex_accounts});
  auto housekeeping =
      std::make_unique<DaemonHousekeepingFactory>(config, in.http, *in.capture_scope, in.runner, in.git, in.harnesses,
                                                  in.headless_runs, *cli, *vendor_inputs, clock);
  auto session_ends = std::make_unique<ServerSessionEndPosting>(
      *config.paths.config_root, config.hub.server_url, in.http, clock, *cli,
      LoggerFactory::Instance().CreateLogger("drav.Recording.DaemonRecorder"));
  auto warmup = std::make_unique<ClaudeJudgeRecordingWarmup>(*config.paths.config_root, clock);
  DaemonRecorderSettings settings{
      .daemon_name = config.hub.name,
      .record_hosted_claude = config.recording.record_hosted_claude,
      .server_url = config.hub.server_url,
      .config_root = *config.paths.config_root,
      .state_directory = config.paths.store->StateDirectory(config.hub.name),
      .run = SessionEndRun{.agent_host_id = HostedAgent::DaemonId(config.hub.name),
                           .daemon_epoch = config.hub.daemon_epoch},
      .claimant_wait = DebugTick("DRAV_DEBUG_SESSION_END_CLAIMANT_WAIT_MS", RecorderSessionEnds::kClaimantWait)};
  auto recorder =
      std::make_unique<DaemonRecorder>(in.executor, std::move(settings), in.control.recording_probe(),
                                       DaemonRecorderParts{.links = *links,
                                                           .housekeeping = *housekeeping,
                                                           .session_ends = *session_ends,
                                                           .cli = *cli,
                                                           .warmup = *warmup,
                                                           .binaries = **config.paths.binaries,
                                                           .vendor_inputs = *vendor_inputs,
                                                           .writes = SystemAtomicWriteCalls()},
                                       // Claude Code's projects, Codex's sessions, the Gemini CLI's chat
                                       // logs, the Copilot CLI's sessions and VS Code's workspace storage
                                       // (its Copilot chats), Cursor's folder (its agent transcripts) and
                                       // the others' homes, Grok's sessions among them.
                                       TranscriptRoots(RecordedTranscriptRoots(in)), clock,
                                       LoggerFactory::Instance().CreateLogger("drav.Recording.DaemonRecorder"));
  Shared<DaemonRecorderPorts> ports =
      MakeShared<DaemonRecorderPorts>(*recorder, MakeShared<ProfileRecordingScope>(*in.capture_scope), in.claude_home);
  in.control.HearRecordingRefusal(*recorder);
  return std::make_shared<DaemonRecording>(DaemonRecording{.capture_scope = in.capture_scope,
                                                           .cursor_marker_log = std::move(cursor_marker_log),
                                                           .cursor_markers = std::move(cursor_markers),
                                                           .codex_accounts = std::move(codex_accounts),
                                                           .antigravity_usage = std::move(antigravity_usage),
                                                           .vendor_inputs = std::move(vendor_inputs),
                                                           .cli = std::move(cli),
                                                           .links = std::move(links),
                                                           .housekeeping = std::move(housekeeping),
                                                           .session_ends = std::move(session_ends),
                                                           .warmup = std::move(warmup),
                                                           .recorder = std::move(recorder),
                                                           .ports = std::move(ports)});
}

}  // namespace drav
