#pragma once

// The parts an orchestrator test drives: a hub that records what the
// orchestrator reports, a consent gate that answers as told, a runtime over
// a real `sh` child, a launch pipeline that starts such children, publishes
// them through a capacity reservation and pumps their output, and the base
// fixture of the orchestrator's tests.

#include <signal.h>
#include <unistd.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/system_executor.hpp>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/async/event.h"
#include "core/async/spawn.h"
#include "core/harness/claude/claude_command_probe.h"
#include "core/process/managed_child_process.h"
#include "core/process/process_spawn.h"
#include "core/process/process_start_token.h"
#include "daemon/control/admission_fence.h"
#include "daemon/host/account_choice.h"
#include "daemon/host/null_parts.h"
#include "daemon/host/pty_launch_parts.h"
#include "daemon/hub/sequenced_command_processor.h"
#include "daemon/orchestrator/agent_process_recovery.h"
#include "daemon/orchestrator/launch/launch_dispatch.h"
#include "daemon/orchestrator/launch/launch_pipeline.h"
#include "daemon/orchestrator/launch/session_id_detection.h"
#include "daemon/orchestrator/local/local_control_parts.h"
#include "daemon/orchestrator/owner/agent_orchestrator.h"
#include "daemon/orchestrator/reports/agent_registration.h"
#include "daemon/orchestrator/reports/model_reports.h"
#include "daemon/orchestrator/reports/session_title_port.h"
#include "tests/core/async/await_in_test.h"
#include "tests/support/captured_log.h"
#include "tests/support/ended_runtime.h"
#include "tests/support/harness_registry_fixture.h"
#include "tests/support/manual_clock.h"
#include "tests/support/orchestrator_null_parts.h"
#include "tests/support/permission_bridge_doubles.h"
#include "tests/support/scratch_dir_test.h"
#include "tests/support/test_task.h"
#include "tests/support/wait_until.h"

namespace drav::orchestrator_testing {

class RecordingHub : public IOrchestratorHub {
 public:
  explicit RecordingHub(boost::asio::any_io_executor executor) : never_(std::move(executor)) {}

  boost::asio::awaitable<Result<void>> LaunchFailedAsync(LaunchFailed report) override {
    launch_failed.push_back(std::move(report));
    co_return Result<void>();
  }
  boost::asio::awaitable<Result<void>> AgentStatusChangedAsync(AgentStatusChanged report) override {
    statuses.push_back(std::move(report));
    co_return Result<void>();
  }
  boost::asio::awaitable<Result<EndAgentSessionResult>> EndAgentSessionAsync(std::string agent_id) override {
    ended_sessions.push_back(std::move(agent_id));
    if (hang_end_session) co_await never_.Wait();
    co_return EndAgentSessionResult{};
  }
  boost::asio::awaitable<Result<void>> AgentUnregisteredAsync(AgentUnregistered report) override {
    unregistered.push_back(std::move(report));
    co_return Result<void>();
  }
  boost::asio::awaitable<Result<void>> DaemonStatusReportAsync(DaemonStatusReport report) override {
    reports.push_back(std::move(report));
    if (hang_reports) {
      co_await never_.Wait();
      co_return Error::Make(ErrorReason::kIo, "connection dropped");
    }
    co_return Result<void>();
  }
  boost::asio::awaitable<Result<void>> ShutdownReportAsync(ShutdownReport report) override {
    if (fail_shutdown_reports) throw std::runtime_error("shutdown report broke");
    shutdown_reports.push_back(std::move(report));
    co_return Result<void>();
  }
  void EnqueueRunStopped(const std::string& agent_id, AgentRunStopped event) override {
    run_stops.emplace_back(agent_id, std::move(event));
  }
  void RemoveAcpSessionBinding(const std::string& agent_id) override { unbound.push_back(agent_id); }
  void EnqueuePolicySnapshot(const std::string& agent_id, PolicySnapshotUploadV1 upload) override {
    policy_snapshots.emplace_back(agent_id, std::move(upload));
  }
  void EnqueueRunHeartbeat(const std::string& agent_id, AgentRunHeartbeat event) override {
    heartbeats.push_back(agent_id + "|" + event.session_id.value_or(""));
  }
  boost::asio::awaitable<Result<void>> SendInputAckedAsync(std::string agent_id, json::Guid dispatch_id) override {
    input_answers.push_back("ack " + agent_id + " " + dispatch_id.ToString());
    co_return Result<void>();
  }
  boost::asio::awaitable<Result<void>> SendInputRejectedAsync(std::string agent_id, std::string reason,
                                                              json::Guid dispatch_id) override {
    input_answers.push_back("reject " + agent_id + " " + dispatch_id.ToString() + " " + reason);
    co_return Result<void>();
  }
  boost::asio::awaitable<Result<void>> SendTerminalDimensionsAsync(std::string agent_id, int32_t columns,
                                                                   int32_t rows) override {
    dims.push_back(agent_id + " " + std::to_string(columns) + "x" + std::to_string(rows));
    co_return Result<void>();
  }
  boost::asio::awaitable<ParkAnswer> ReportParticipantParkedAsync(std::string agent_id, std::string session_id,
                                                                  std::string reason, CancelToken) override {
    parks.push_back(agent_id + "|" + session_id + "|" + reason);
    co_return park_answer;
  }
  // Ends every call held by hang_reports or hang_end_session.
  void ReleaseHung() { never_.Set(); }

  std::vector<LaunchFailed> launch_failed;
  std::vector<AgentStatusChanged> statuses;
  std::vector<std::string> ended_sessions;
  std::vector<AgentUnregistered> unregistered;
  std::vector<DaemonStatusReport> reports;
  std::vector<ShutdownReport> shutdown_reports;
  std::vector<std::pair<std::string, AgentRunStopped>> run_stops;
  std::vector<std::pair<std::string, PolicySnapshotUploadV1>> policy_snapshots;
  std::vector<std::string> unbound;
  // "agent|session" of each queued run heartbeat.
  std::vector<std::string> heartbeats;
  // "ack <agent> <dispatch>" and "reject <agent> <dispatch> <reason>".
  std::vector<std::string> input_answers;
  // "<agent> <cols>x<rows>".
  std::vector<std::string> dims;
  // "agent|session|reason" of each park report, answered `park_answer`.
  std::vector<std::string> parks;
  ParkAnswer park_answer = ParkAnswer::kAmbiguous;
  bool hang_reports = false;
  bool hang_end_session = false;
  bool fail_shutdown_reports = false;

 private:
  Event never_;
};

// Answers every probe with `commands` and counts the probes.
// Counts the ACP transcripts the pipeline hands over; binds none.
class CountingTranscriptBinding final : public IAcpTranscriptBinding {
 public:
  void Bind(const std::shared_ptr<AgentInstance>&, const Shared<IAcpTranscriptSource>&) override { ++bound; }
  int bound = 0;
};

// A server that answers every relayed flow submission with `reply` and
// keeps what it was sent, as "<path> <body>".
class RecordingFlowServer final : public IFlowSubmitForwarder {
 public:
  boost::asio::awaitable<Result<FlowRelayReply>> ForwardAsync(std::string server_path, std::string body,
                                                             CancelToken) override {
    sent.push_back(server_path + " " + body);
    co_return reply;
  }
  FlowRelayReply reply{.status = 200, .body = "{}"};
  std::vector<std::string> sent;
};

class FixedCommandProbe : public IClaudeCommandProbe {
 public:
  explicit FixedCommandProbe(std::vector<HostedAgentCommand> commands = {}) : commands_(std::move(commands)) {}
  boost::asio::awaitable<std::vector<HostedAgentCommand>> ProbeAsync(std::string directory,
                                                                    std::chrono::nanoseconds limit,
                                                                    CancelToken) override {
    directories.push_back(std::move(directory));
    limits.push_back(limit);
    co_return commands_;
  }
  std::vector<std::string> directories;
  std::vector<std::chrono::nanoseconds> limits;

 private:
  std::vector<HostedAgentCommand> commands_;
};

// Records each report as "<agent id>:<count>".
class RecordingCommandReports : public IAgentCommandReports {
 public:
  void ReportCommands(const std::string& agent_id, std::vector<HostedAgentCommand> commands) override {
    reported.push_back(agent_id + ":" + std::to_string(commands.size()));
  }
  std::vector<std::string> reported;
};

// The run starts a registration queued, in order.
class RecordingRunStarts final : public IRunStartedQueue {
 public:
  void EnqueueRunStarted(const std::string& agent_id, AgentRunStarted event) override {
    starts.emplace_back(agent_id, std::move(event));
  }
  std::vector<std::pair<std::string, AgentRunStarted>> starts;
};

// The repositories of registered runs, remembered in order.
class RecordingRunRepositories final : public IRunRepositories {
 public:
  boost::asio::awaitable<Result<void>> RememberAsync(std::string repo_path) override {
    paths.push_back(std::move(repo_path));
    co_return Result<void>();
  }
  std::vector<std::string> paths;
};

// Fixed certification facts; counts the refreshes after refusals.
class FixedReviewerCertificationFacts final : public IReviewerCertificationFacts {
 public:
  std::optional<std::string> CurrentConnectionId() const override { return connection_id; }
  bool VersionAllowed(std::string_view installed, std::string_view ranges) const override {
    return ranges.empty() || installed == ranges;
  }
  void RefreshAfterRefusal() override { ++refreshes; }
  std::optional<std::string> connection_id = "conn-1";
  int refreshes = 0;
};

// A fixed installed version.
class FixedInstalledVersion final : public IInstalledVersion {
 public:
  boost::asio::awaitable<std::optional<std::string>> AskAsync() override { co_return version; }
  std::optional<std::string> version = "2.1.0";
};

// The installed versions where Claude Code's is `claude` and no other
// vendor compares one, as in the daemon.
inline Shared<const InstalledVersions> ClaudeInstalledVersionOnly(const Shared<IInstalledVersion>& claude) {
  return MakeShared<const InstalledVersions>(
      [&]<size_t... kIndex>(std::index_sequence<kIndex...>) {
        return std::array<Shared<IInstalledVersion>, kHarnessCount>{
            (kIndex == static_cast<size_t>(HarnessId::kClaude) ? claude
                                                                : Shared<IInstalledVersion>(MakeShared<NoInstalledVersion>()))...};
      }(std::make_index_sequence<kHarnessCount>{}));
}

// Session-id detection through `detect`; none detected when it is empty.
class FnSessionIdDetection : public ISessionIdDetection {
 public:
  using Detect = std::function<std::optional<Completion<Done>>(std::shared_ptr<AgentInstance>,
                                                               std::chrono::system_clock::time_point)>;
  explicit FnSessionIdDetection(Detect detect = nullptr) : detect_(std::move(detect)) {}
  std::optional<Completion<Done>> DetectAsync(std::shared_ptr<AgentInstance> agent,
                                              std::chrono::system_clock::time_point spawned) override {
    return detect_ ? detect_(std::move(agent), spawned) : std::nullopt;
  }

 private:
  Detect detect_;
};

// Session renames through `rename`; "server_error" when it is empty.
class FnTitlePort : public ITitleServerPort {
 public:
  using Rename = std::function<boost::asio::awaitable<Result<TitleRenameOutcome>>(std::string session_id,
                                                                                  std::string title, CancelToken)>;
  boost::asio::awaitable<Result<TitleRenameOutcome>> RenameAsync(std::string session_id, std::string title,
                                                                 CancelToken cancel) override {
    if (!rename) co_return TitleRenameOutcome{.applied = false, .title = std::nullopt, .reason = "server_error"};
    co_return co_await rename(std::move(session_id), std::move(title), std::move(cancel));
  }
  // No title on the server; every push settled.
  boost::asio::awaitable<Result<std::optional<std::string>>> GetTitleAsync(std::string, CancelToken) override {
    co_return std::nullopt;
  }
  boost::asio::awaitable<Result<HarnessTitleOutcome>> PushTitleAsync(std::string, HarnessTitlePost,
                                                                     CancelToken) override {
    co_return HarnessTitleOutcome::kPosted;
  }
  Rename rename;
};

// The renames handed to the title resolution, as "agent=title".
class RecordedTitleRenames : public ITitleRenames {
 public:
  void ApplyRename(const std::string& agent_id, const std::string& title) override {
    applied.push_back(agent_id + "=" + title);
  }
  std::vector<std::string> applied;
};

class AnsweringConsent : public ILaunchConsent {
 public:
  boost::asio::awaitable<Result<LaunchConsentDecision>> DecideAsync(std::string agent_id, LaunchConsentRequest request,
                                                                    CancelToken cancel) override {
    (void)cancel;
    asked.emplace_back(std::move(agent_id), std::move(request));
    co_return decision;
  }
  LaunchConsentDecision Done(std::string agent_id, LaunchConsentRequest request, std::string source,
                             std::string detail) override {
    recorded.push_back({std::move(agent_id), std::move(request), source, detail});
    return LaunchConsentDecision{.allowed = true, .reason = std::move(detail), .source = std::move(source)};
  }

  struct Recorded {
    std::string agent_id;
    LaunchConsentRequest request;
    std::string source;
    std::string detail;
  };
  LaunchConsentDecision decision{.allowed = true, .reason = "", .source = "rule"};
  std::vector<std::pair<std::string, LaunchConsentRequest>> asked;
  std::vector<Recorded> recorded;
};

// A runtime over a real child running a small `sh` script. Its output is
// read by lines; input is written as lines.
class ShChildRuntime : public IHostedAgentRuntime, public IAgentTerminal {
 public:
  struct Behaviour {
    // The graceful stop writes "exit" (false: it never completes).
    bool graceful_answers = true;
    // Terminate and dispose leave the child alone (a child that outlives
    // its teardown).
    bool survives_teardown = false;
    // What RuntimeTransport answers ("app-server": a resumable reviewer).
    std::string transport = "pty";
    // The first wait for the exit fails.
    bool exit_wait_fails = false;
    // The graceful request is answered at once but the child keeps running
    // (it ends only when terminated).
    bool graceful_leaves_child_running = false;
  };

  ShChildRuntime(boost::asio::any_io_executor executor, std::unique_ptr<ManagedChildProcess> child, Behaviour behaviour)
      : executor_(std::move(executor)), child_(std::move(child)), behaviour_(behaviour) {}
  ~ShChildRuntime() override {
    if (behaviour_.survives_teardown && !child_->HasExited()) ::kill(-child_->Pid(), SIGKILL);
  }

  std::string Vendor() const override { return "test"; }
  std::string RuntimeTransport() const override { return behaviour_.transport; }
  int Pid() const override { return child_->Pid(); }
  bool HasExited() const override { return child_->HasExited(); }
  std::optional<int> ExitCode() const override { return child_->ExitCode(); }
  boost::asio::awaitable<void> WaitForEndAsync(CancelToken) override { co_await child_->WaitForExitAsync(std::nullopt); }
  std::optional<TerminationVerdict> ReadTerminationVerdict() const override { return verdict; }

  boost::asio::awaitable<std::optional<TerminalChunk>> ReadOutputAsync(CancelToken cancel) override {
    Result<std::optional<ChildLine>> line = co_await child_->ReadLineAsync(cancel);
    if (!line || !*line) co_return std::nullopt;
    co_return std::make_shared<const std::string>((*line)->text + "\n");
  }
  boost::asio::awaitable<Result<void>> SendUserInputAsync(std::string text) override {
    co_return co_await child_->WriteLineAsync(text);
  }
  boost::asio::awaitable<Result<void>> SendSpecialKeyAsync(std::string) override {
    co_return Error::Make(ErrorReason::kInvalidOperation, "no keys");
  }
  boost::asio::awaitable<Result<void>> SendRawInputAsync(std::string) override {
    co_return Error::Make(ErrorReason::kInvalidOperation, "no raw input");
  }
  void Resize(uint16_t, uint16_t) override {}
  boost::asio::awaitable<void> RequestGracefulStopAsync() override {
    graceful_requests++;
    if (behaviour_.graceful_leaves_child_running) co_return;
    if (behaviour_.graceful_answers) {
      co_await child_->WriteLineAsync("exit");
      co_return;
    }
    Event never(executor_);
    co_await never.Wait();
  }
  boost::asio::awaitable<void> WaitForExitAsync(std::optional<std::chrono::nanoseconds> limit) override {
    if (std::exchange(behaviour_.exit_wait_fails, false)) throw std::runtime_error("exit wait broke");
    co_await child_->WaitForExitAsync(limit);
  }
  boost::asio::awaitable<void> TerminateAsync(std::optional<std::chrono::nanoseconds> grace) override {
    terminate_graces.push_back(grace.value_or(std::chrono::nanoseconds::zero()));
    if (!behaviour_.survives_teardown) co_await child_->TerminateAsync(grace);
  }
  boost::asio::awaitable<void> DisposeAsync() override {
    disposals++;
    if (!behaviour_.survives_teardown) co_await child_->DisposeAsync();
  }

  std::optional<TerminationVerdict> verdict;
  int graceful_requests = 0;
  int disposals = 0;
  std::vector<std::chrono::nanoseconds> terminate_graces;

 private:
  boost::asio::any_io_executor executor_;
  std::unique_ptr<ManagedChildProcess> child_;
  Behaviour behaviour_;
};

// A runtime whose child has already exited, with a terminal that shows
// nothing (for table entries a test puts in place itself).
class ExitedRuntime : public testing_support::EndedRuntime, public IAgentTerminal {
 public:
  boost::asio::awaitable<std::optional<TerminalChunk>> ReadOutputAsync(CancelToken) override { co_return std::nullopt; }
  boost::asio::awaitable<Result<void>> SendRawInputAsync(std::string) override {
    co_return Error::Make(ErrorReason::kInvalidOperation, "exited");
  }
  void Resize(uint16_t, uint16_t) override {}
};

// The launch pipeline of the tests: one `sh` child per launch, whose script
// the test chooses by agent id; its output pump ends in finalisation.
class ShPipeline : public ILaunchPipeline {
 public:
  struct Script {
    std::string text;
    ShChildRuntime::Behaviour behaviour;
    bool is_private = false;
    // For a resume launch: the server refuses the agent's registration with
    // this text once it is up, and the launch ends cleaned up (a child that
    // survives its teardown is the launch's survivor).
    std::optional<std::string> refuses_registration;
    // For a resume launch: the account check refuses it with this text
    // before anything starts.
    std::optional<std::string> refuses_account;
  };

  ShPipeline(boost::asio::any_io_executor executor, const Clock& clock) : executor_(executor), clock_(clock) {}

  // The resume launch is only noted: the child runs where the tests run.
  boost::asio::awaitable<Result<CommandOutcome>> LaunchResumedAsync(const LaunchAgentCommand& command,
                                                                    ResumeLaunch& resume, LaunchConsentDecision consent,
                                                                    LaunchHold& hold, CancelToken cancel,
                                                                    AgentCallback on_agent) override {
    resumes.push_back(resume);
    const std::string id = command.agent_id.value_or("");
    const Script script = scripts.contains(id) ? scripts[id] : Script{};
    if (script.refuses_account) {
      resume.account_refusal = script.refuses_account;
      co_return CommandOutcome{.kind = CommandOutcomeKind::kLaunchFailedCleaned, .agent_id = id};
    }
    AgentCallback noted = [&resume, on_agent = std::move(on_agent)](const std::shared_ptr<AgentInstance>& agent) {
      resume.agent = agent;
      on_agent(agent);
    };
    Result<CommandOutcome> outcome =
        co_await LaunchAdmittedAsync(command, std::move(consent), hold, std::move(cancel), noted);
    if (!outcome || !resume.agent || !script.refuses_registration) co_return outcome;
    resume.refused_registration = script.refuses_registration;
    if (script.behaviour.survives_teardown) {
      const int32_t pid = runtimes[id]->Pid();
      resume.survivor = ProcessIncarnation{.pid = pid, .start_token = ProcessStartToken::ForPid(pid).value_or("")};
    }
    co_await orchestrator->RunEnd().CleanupAgentAsync(id);
    co_return CommandOutcome{.kind = CommandOutcomeKind::kLaunchFailedCleaned, .agent_id = id};
  }

  boost::asio::awaitable<Result<CommandOutcome>> LaunchAdmittedAsync(const LaunchAgentCommand& command,
                                                                     LaunchConsentDecision consent, LaunchHold& hold,
                                                                     CancelToken cancel,
                                                                     AgentCallback on_agent) override {
    (void)consent, (void)hold;
    const std::string id = command.agent_id.value_or("");
    launches.push_back(id);
    if (gate) {
      if (!co_await gate->Wait(cancel)) co_return Error::Cancelled();
    }
    auto reservation = orchestrator->Admission().TryReserveCapacity();
    if (!reservation) {
      co_return CommandOutcome{.kind = CommandOutcomeKind::kLaunchRejected,
                               .agent_id = id,
                               .reject_reason = CommandRejectedReason::kDaemonCapacity};
    }
    const Script script = scripts.contains(id)
                              ? scripts[id]
                              : Script{.text = "while read l; do [ \"$l\" = exit ] && exit 0; echo \"$l\"; done"};
    auto child = ManagedChildProcess::Start(executor_,
                                            SpawnRequest{.file_name = "/bin/sh",
                                                         .args = {"-c", script.text},
                                                         .environment = ChildEnvironment({}),
                                                         .working_directory = {},
                                                         .pipe_stdin = true},
                                            clock_, nullptr);
    if (!child) co_return child.error();
    auto runtime = MakeShared<ShChildRuntime>(executor_, std::move(*child), script.behaviour);
    auto agent = std::make_shared<AgentInstance>(
        executor_,
        AgentInstance::Launch{.id = id, .prompt = command.prompt.value_or(""), .vendor = "test"}, runtime);
    agent->created_at = clock_.UtcNow();
    agent->kind = command.kind;
    agent->is_private = script.is_private;
    agent->start_identity = ProcessStartToken::ForPid(runtime->Pid());
    runtimes[id] = runtime;
    on_agent(agent);
    reservation->Publish(agent);
    orchestrator->Table().SetStatus(*agent, agent_status::kRunning);
    pumps++;
    Spawn(executor_, "test output pump " + id, Pump(agent));
    if (after_publish) co_await after_publish->Wait();
    co_return CommandOutcome{.kind = CommandOutcomeKind::kLaunchExecuted, .agent_id = id};
  }

  boost::asio::awaitable<void> Pump(std::shared_ptr<AgentInstance> agent) {
    while (true) {
      std::optional<TerminalChunk> chunk = co_await agent->terminal->ReadOutputAsync(agent->read_cts.Token());
      if (!chunk) break;
      agent->output_buffer.Append(*chunk);
      agent->terminal_clients.Offer(*chunk);
      agent->has_received_output = true;
      agent->last_output_at = clock_.UtcNow();
    }
    // As the daemon's pump: during shutdown the agent is left to the
    // shutdown path.
    if (!orchestrator->IsShuttingDown()) co_await orchestrator->RunEnd().FinalizeAgentRunAsync(agent);
    pumps--;
  }

  AgentOrchestrator* orchestrator = nullptr;  // the fixture's, set after it is built over this pipeline
  std::map<std::string, Script> scripts;
  std::map<std::string, std::shared_ptr<ShChildRuntime>> runtimes;
  std::vector<std::string> launches;
  // What each resume launch carried, as it came in.
  std::vector<ResumeLaunch> resumes;
  Event* gate = nullptr;  // holds each launch until set, when a test gives one
  // Holds the pipeline after its agent is in the table.
  Event* after_publish = nullptr;
  int pumps = 0;

 private:
  boost::asio::any_io_executor executor_;
  const Clock& clock_;
};

// The orchestrator's readings, with the answers recorded into `acks` and
// `rejections` (either may be null: answers dropped).
class RecordingLanePeer final : public ICommandLanePeer {
 public:
  RecordingLanePeer(const AgentOrchestrator& agents, std::vector<CommandAck>* acks,
                    std::vector<CommandRejected>* rejections)
      : agents_(agents), acks_(acks), rejections_(rejections) {}
  std::optional<AgentLiveness> Liveness(const std::string& agent_id) override {
    return agents_.Readings().ReadLiveness(agent_id);
  }
  bool StopTargetKnown(const std::string& agent_id) override { return agents_.Records().IsKnownStopTarget(agent_id); }
  void SendAck(const CommandAck& ack) override {
    if (acks_) acks_->push_back(ack);
  }
  void SendRejection(const CommandRejected& rejected) override {
    if (rejections_) rejections_->push_back(rejected);
  }

 private:
  const AgentOrchestrator& agents_;
  std::vector<CommandAck>* acks_;
  std::vector<CommandRejected>* rejections_;
};

// The real numbered-command lane over the orchestrator's readings,
// answering into `acks` and `rejections` (either may be null: answers
// dropped).
class TestCommandLanes final : public ICommandLaneFactory {
 public:
  TestCommandLanes(boost::asio::any_io_executor executor, const Clock& clock, std::vector<CommandAck>* acks = nullptr,
                   std::vector<CommandRejected>* rejections = nullptr)
      : executor_(std::move(executor)), clock_(clock), acks_(acks), rejections_(rejections) {}
  std::shared_ptr<ICommandLane> MakeLane(std::string epoch, const AgentOrchestrator& agents) override {
    return std::make_shared<SequencedCommandProcessor>(
        executor_, SequencedProcessorOptions{.epoch = std::move(epoch), .clock = clock_},
        MakeShared<RecordingLanePeer>(agents, acks_, rejections_));
  }

 private:
  boost::asio::any_io_executor executor_;
  const Clock& clock_;
  std::vector<CommandAck>* acks_;
  std::vector<CommandRejected>* rejections_;
};

// A capacity limit a test sets (0: unlimited).
class SettableAgentLimit final : public IAgentLimit {
 public:
  explicit SettableAgentLimit(int32_t max = 0) : max(max) {}
  int32_t MaxConcurrentAgents() const override { return max; }
  int32_t max;
};

// The signed-in user's subject, as a test sets it (none: not known).
// Takes every launched agent as registered without asking a server (a test
// whose launches reach no server).
class AcceptingRegistration final : public ILaunchRegistration {
 public:
  boost::asio::awaitable<Result<AgentRegisteredResponse>> RegisterAgentAsync(std::shared_ptr<AgentInstance>) override {
    co_return AgentRegisteredResponse{};
  }
  boost::asio::awaitable<std::optional<std::string>> ResumeRefusalAsync(std::shared_ptr<AgentInstance>,
                                                                        AgentRegisteredResponse) override {
    co_return std::nullopt;
  }
};

class SettableSignedInUser final : public ISignedInUser {
 public:
  std::optional<std::string> Subject() const override { return subject; }
  std::optional<std::string> subject;
};

// Counts its evaluations; fails while `fail` is set.
class CountingHarnessInventory final : public IHarnessInventorySource {
 public:
  Result<HarnessInventory> Evaluate() override {
    ++evaluations;
    if (fail) return Error::Make(ErrorReason::kIo, "unreadable");
    return HarnessInventory{};
  }
  int evaluations = 0;
  bool fail = false;
};

// Sends each status as AgentStatusChanged through `hub`, answering once the
// hub answered.
class HubStatusSend final : public IAgentStatusSend {
 public:
  HubStatusSend(boost::asio::any_io_executor executor, IOrchestratorHub& hub)
      : executor_(std::move(executor)), hub_(hub) {}
  std::optional<Completion<Done>> TrySend(AgentInstance& agent, std::string status) override {
    Completion<Done> sent(executor_);
    AgentStatusChanged report{.agent_id = agent.id, .status = std::move(status), .session_id = agent.session_id};
    Spawn(executor_, "status send " + agent.id,
          [](IOrchestratorHub& hub, AgentStatusChanged report, Completion<Done> sent) -> boost::asio::awaitable<void> {
            Result<void> result = co_await hub.AgentStatusChangedAsync(report);
            sent.TrySet(result ? Result<Done>(Done{}) : Result<Done>(result.error()));
          }(hub_, std::move(report), sent));
    return sent;
  }

 private:
  boost::asio::any_io_executor executor_;
  IOrchestratorHub& hub_;
};

// Steering's and discovery's collaborators as functions a test sets; one
// left empty does what the daemon's null object does. The resume ledger is
// the null one but for the three calls a test may watch.
class FnSteeringParts final : public NoResumeLedger,
                              public IInputJournal,
                              public IAttachmentFetcher,
                              public IPromptBroker,
                              public ITerminalMirrors,
                              public ISessionFollowers {
 public:
  ResumeHold TryHoldInput(const SendInputCommand& command) override {
    return try_hold_for_resume ? try_hold_for_resume(command) : ResumeHold::kNotHeld;
  }
  void UpdateSession(AgentInstance& agent) override {
    if (update_ledger_session) update_ledger_session(agent);
  }
  void PersistWaitingSoon(const std::shared_ptr<AgentInstance>& agent) override {
    if (persist_waiting_soon) persist_waiting_soon(*agent);
  }
  void RecordRoundInput(AgentInstance& agent, const std::string& text) override {
    if (record_round_input) record_round_input(agent, text);
  }
  void JournalUserMessage(AgentInstance& agent, const std::string& text, std::optional<json::Guid> dispatch_id,
                          std::chrono::system_clock::time_point at) override {
    if (journal_user_message) journal_user_message(agent, text, dispatch_id, at);
  }
  boost::asio::awaitable<Result<FetchedAttachments>> FetchAsync(std::string directory, AttachmentPlacement placement,
                                                                std::vector<std::string> ids,
                                                                CancelToken cancel) override {
    if (!fetch_attachments) co_return Error::Make(ErrorReason::kNotFound, "attachments cannot be fetched here");
    co_return co_await fetch_attachments(std::move(directory), placement, std::move(ids), std::move(cancel));
  }
  bool HasPendingPrompt(const std::string& agent_id) override {
    return has_pending_prompt && has_pending_prompt(agent_id);
  }
  void WithdrawTool(const std::string& agent_id, const ToolSettledNotice& notice) override {
    if (withdraw_tool) withdraw_tool(agent_id, notice);
  }
  void WithdrawTurn(const std::string& agent_id, const ToolSettledNotice& notice) override {
    if (withdraw_turn) withdraw_turn(agent_id, notice);
  }
  std::shared_ptr<CloudTerminalSink> StartMirror(AgentInstance& agent) override {
    return start_mirror ? start_mirror(agent) : nullptr;
  }
  bool QueueSize(AgentInstance& agent) override { return queue_size_to_mirror && queue_size_to_mirror(agent); }
  bool HasMirror(const AgentInstance&) override { return false; }
  void FollowTranscript(AgentInstance& agent) override {
    if (follow_transcript) follow_transcript(agent);
  }
  void StartContinuationTakeover(AgentInstance&) override {}
  void StartHandoffTakeover(AgentInstance&) override {}
  boost::asio::awaitable<void> DrainHandoffTakeoversAsync() override { co_return; }

  std::function<ResumeHold(const SendInputCommand&)> try_hold_for_resume;
  std::function<void(AgentInstance&)> update_ledger_session;
  std::function<void(AgentInstance&)> persist_waiting_soon;
  std::function<void(AgentInstance&, const std::string& text)> record_round_input;
  std::function<void(AgentInstance&, const std::string& text, std::optional<json::Guid> dispatch_id,
                     std::chrono::system_clock::time_point at)>
      journal_user_message;
  std::function<boost::asio::awaitable<Result<FetchedAttachments>>(
      std::string directory, AttachmentPlacement placement, std::vector<std::string> ids, CancelToken cancel)>
      fetch_attachments;
  std::function<bool(const std::string& agent_id)> has_pending_prompt;
  std::function<void(const std::string& agent_id, const ToolSettledNotice& notice)> withdraw_tool;
  std::function<void(const std::string& agent_id, const ToolSettledNotice& notice)> withdraw_turn;
  std::function<std::shared_ptr<CloudTerminalSink>(AgentInstance&)> start_mirror;
  std::function<bool(AgentInstance&)> queue_size_to_mirror;
  std::function<void(AgentInstance&)> follow_transcript;
};

// The end of a resumed process as the daemon has it: the real ownership
// test over the process's start token.
inline std::shared_ptr<const ResumeTermination> RealResumeTermination() {
  static const StartTokenOwnership ownership;
  return std::make_shared<const ResumeTermination>(ownership, Logger("termination"));
}

// The orchestrator's parts, each its null object but the status send,
// which goes through `hub`, no capacity limit, the real numbered-command
// lane answering nowhere and an inventory that always evaluates.
inline AgentOrchestratorParts NullParts(boost::asio::any_io_executor executor, IOrchestratorHub& hub,
                                        const Clock& clock) {
  return AgentOrchestratorParts{.traces = MakeShared<NoAgentTraces>(),
                                .sign_in = MakeShared<NoStoredSignIn>(),
                                .spool_drain = MakeShared<NoPeriodicWork>(),
                                .title_resolution = MakeShared<NoPeriodicWork>(),
                                .attached_sessions = MakeShared<NoAttachedSessions>(),
                                .status_send = MakeShared<HubStatusSend>(executor, hub),
                                .failed_launches = MakeShared<NoFailedLaunchRecords>(),
                                .unlinked_warning = MakeShared<NoUnlinkedWarning>(),
                                .session_followers = MakeShared<NoSessionFollowers>(),
                                .resume_ledger = MakeShared<NoResumeLedger>(),
                                .terminal_mirrors = MakeShared<NoTerminalMirrors>(),
                                .input_journal = MakeShared<NoInputJournal>(),
                                .borrowed_snapshots = MakeShared<NoBorrowedSnapshots>(),
                                .attachments = MakeShared<NoAttachmentFetcher>(),
                                .prompts = MakeShared<NoPromptBroker>(),
                                .limit = MakeShared<SettableAgentLimit>(),
                                .lanes = MakeShared<TestCommandLanes>(executor, clock),
                                .account_labels = MakeShared<RegistryAccountLabels>(std::nullopt),
                                .harness_inventory = MakeShared<CountingHarnessInventory>()};
}

// The same parts with steering's and discovery's collaborators taken from
// `fns`.
inline AgentOrchestratorParts WithSteeringFns(AgentOrchestratorParts parts, const Shared<FnSteeringParts>& fns) {
  parts.resume_ledger = fns;
  parts.input_journal = fns;
  parts.attachments = fns;
  parts.prompts = fns;
  parts.terminal_mirrors = fns;
  parts.session_followers = fns;
  return parts;
}

// Terminal sizes reported to the server, as "<agent id> <cols>x<rows>";
// registrations fail.
class SizeRecordingHub final : public IAgentRegistrationHub {
 public:
  boost::asio::awaitable<Result<AgentRegisteredResponse>> AgentRegisteredAsync(AgentRegistered) override {
    co_return Error::Make(ErrorReason::kIo, "not registered in this test");
  }
  boost::asio::awaitable<Result<void>> SendTerminalDimensionsAsync(std::string agent_id, int32_t cols, int32_t rows,
                                                                   CancelToken) override {
    sizes.push_back(agent_id + " " + std::to_string(cols) + "x" + std::to_string(rows));
    co_return Result<void>();
  }
  std::vector<std::string> sizes;
};

// A spawn that never starts a program.
class RefusingPtyFactory final : public IPtyProcessFactory {
 public:
  boost::asio::awaitable<Result<Shared<IPtyProcess>>> SpawnAsync(PtySpawnOptions) override {
    co_return Error::Make(ErrorReason::kInvalidOperation, "no pseudo-terminals in this test");
  }
};

// A local agent's run: registration answered by `register_agent`, the start
// by `start`; both optional.
class FnLocalAgentRun final : public ILocalAgentRun {
 public:
  boost::asio::awaitable<Result<void>> RegisterAsync(std::shared_ptr<AgentInstance> agent) override {
    if (!register_agent) co_return Result<void>();
    co_return co_await register_agent(std::move(agent));
  }
  void Start(const std::shared_ptr<AgentInstance>& agent, std::chrono::system_clock::time_point) override {
    if (start) start(agent);
  }
  std::function<boost::asio::awaitable<Result<void>>(std::shared_ptr<AgentInstance>)> register_agent;
  std::function<void(const std::shared_ptr<AgentInstance>&)> start;
};

// Local control's parts for a test: sizes to `hub`, no recorder, the
// daemon's own source checks (profile "mine", server "https://s", the
// configuration root "<root>/config", Claude Code's home `root`), no spawn
// vendors and no accounts. The fixture holds `fence`.
inline LocalControlParts TestLocalControlParts(AdmissionFence& fence, const std::filesystem::path& root,
                                               Shared<IAgentRegistrationHub> hub) {
  return LocalControlParts{
      .hub = std::move(hub),
      .fence = Unowned(fence),
      .recorder = MakeShared<NoSourceRecorder>(),
      .sources = MakeShared<HandedSourceChecks>(
          "mine", "https://s", ConfigRoot((root / "config").string()), root.string(),
          GeminiPaths(root.string(), std::nullopt), CopilotPaths(root.string(), std::nullopt, std::nullopt),
          CursorPaths(root.string(), std::nullopt),
          OpenCodePaths(root.string(), std::nullopt, std::nullopt, std::nullopt),
          KiroPaths(root.string(), std::nullopt), GrokPaths(root.string(), std::nullopt),
          MusePaths((root / ".config").string(), (root / ".local/share").string())),
      .spawn = LocalSpawnParts{.vendors = {},
                               .pty_factory = MakeShared<RefusingPtyFactory>(),
                               .accounts = MakeShared<RegistrySpawnAccounts>(MakeShared<RegistryAccountChooser>(
                                   std::nullopt, std::map<HarnessId, std::string>{})),
                               .account_homes = MakeShared<AccountVendorHomes>(root.string()),
                               .person_text = MakeShared<PersonRowClassifier>(),
                               .bridge = MakeShared<testing_support::NoPermissionBridge>(),
                               .run = MakeShared<FnLocalAgentRun>(),
                               .policy_snapshots =
                                   MakeShared<PolicySnapshotProvider>(ConfigRoot((root / "config").string())),
                               .policy_uploads = MakeShared<RecordingHub>(boost::asio::system_executor()),
                               .pid_records = {.clock = SystemClock()}},
      .ledger_agents = MakeShared<NoLedgerOnlyAgents>(),
      .server_url = "https://s",
      .daemon_name = "test-daemon"};
}

// The base of the orchestrator's fixtures: a loop on a manual clock, the
// recording hub, the admission fence, a consent gate, the pid-record store
// when a test asks for it, and the orchestrator built from `BaseOptions()`.
// TearDown disposes the orchestrator and lets its agents' pumps end.
class OrchestratorFixture : public testing_support::ScratchDirTest {
 public:
  void SetUp() override {
    ScratchDirTest::SetUp();
    hub_ = std::make_unique<RecordingHub>(io_.get_executor());
    parts_ = NullParts(io_.get_executor(), *hub_, clock_);
    fence_ = std::make_shared<AdmissionFence>((root_ / "retiring.json").string(), "instance-1", clock_,
                                              Logger("fence"));
  }

  void TearDown() override {
    EndOrchestrator();
    orchestrator_.reset();
    ScratchDirTest::TearDown();
  }

  // The harnesses over the PATH the test set, so a bare "claude" stays bare,
  // and the scratch home, where a launch writes the vendor's own files.
  std::shared_ptr<const HarnessRegistry> Harnesses() const {
    const char* path = std::getenv("PATH");
    return testing_support::TestHarnessRegistry(std::make_shared<const BinaryProbe>(BinaryProbe::Searching(
                                                    path ? std::optional<std::string_view>(path) : std::nullopt)),
                                                (root_ / "home").string());
  }

  // What a pipeline made for this fixture's orchestrator is given: the
  // fixture's own ledger, followers and clock.
  LaunchPipelineParts PipelineParts(DaemonStatusNotifier& notifier, const std::string& epoch) {
    return LaunchPipelineParts{.resume_ledger = *parts_->resume_ledger,
                               .session_followers = *parts_->session_followers,
                               .notifier = notifier,
                               .clock = clock_,
                               .epoch = epoch};
  }

  // The pid-record store and orphan reaper under <root>/state; `daemon_id`
  // marks this test's children apart from every other test's.
  void UseRecovery(std::string daemon_id) {
    recovery_ = std::make_unique<AgentProcessRecovery>(
        AgentProcessRecovery::Options{.state_directory = (root_ / "state").string(),
                                      .daemon_id = std::move(daemon_id),
                                      .epoch = "epoch-1",
                                      .clock = clock_,
                                      .uid = ::getuid()},
        MakeShared<NoResumePlans>());
  }

  // The fixture's recovery, made on first use.
  AgentProcessRecovery& Recovery() {
    if (!recovery_) UseRecovery("daemon-test");
    return *recovery_;
  }

  // Instance "instance-1", epoch "epoch-1", and the fixture's parts.
  AgentOrchestratorOptions BaseOptions() { return BaseOptions(status_notifier_); }
  // The same over a notifier the test watches.
  AgentOrchestratorOptions BaseOptions(DaemonStatusNotifier& notifier) {
    AgentOrchestratorOptions options{.clock = clock_, .notifier = notifier, .recorder = no_recorder_};
    if (recovery_) options.recovery = *recovery_;
    options.instance_id = "instance-1";
    options.epoch = "epoch-1";
    return options;
  }

  void StartOrchestrator(AgentOrchestratorOptions options, std::string logger = "orchestrator") {
    orchestrator_ =
        std::make_unique<AgentOrchestrator>(io_.get_executor(), *hub_, std::move(options), *parts_, Logger(logger));
    logger_name_ = std::move(logger);
  }

  // The dispatch of the server's launches over the orchestrator (after
  // StartOrchestrator) and `pipeline`, under the fixture's consent gate,
  // with no signed-in user and no resume in place.
  void StartDispatch(ILaunchPipeline& pipeline) {
    dispatch_ = std::make_unique<LaunchDispatch>(
        orchestrator_->LaunchParts(), *hub_, *fence_,
        LaunchDispatchParts{.pipeline = pipeline, .consent = consent_, .in_place = no_in_place_, .user = no_user_},
        Logger(logger_name_));
  }

  // The orchestrator's parts (set up as NullParts over the fixture's hub); a
  // test may put its own in place before StartOrchestrator.
  std::optional<AgentOrchestratorParts> parts_;

  // Whether every output pump a test started has ended (after disposal).
  virtual bool PumpsEnded() { return true; }

  // Once: releases the hub's held calls, disposes the orchestrator (a
  // failing disposal fails the test) and runs the loop until the pumps
  // ended.
  void EndOrchestrator() {
    if (!hub_ || std::exchange(ended_, true)) return;
    hub_->ReleaseHung();
    if (!orchestrator_) return;
    testing_support::AwaitInTest(io_, [](AgentOrchestrator* orchestrator) -> boost::asio::awaitable<bool> {
      co_await orchestrator->DisposeAsync();
      co_return true;
    }(orchestrator_.get()));
    Drive([this] { return PumpsEnded(); });
    io_.poll();
  }

  // Runs the loop until `condition` holds (false after a minute).
  bool Drive(const std::function<bool()>& condition) {
    return testing_support::WaitUntil(io_, condition, std::chrono::seconds(60));
  }

  // As Drive, also moving the manual clock on by `step` whenever the loop
  // has had nothing to run for a moment and something waits on the clock.
  // `may_advance` holds the clock while it is false: while a real child the
  // test expects to exit is still running, say, so that no time-out of the
  // code under test passes before the child's own end.
  bool DriveAdvancing(
      const std::function<bool()>& condition, std::chrono::nanoseconds step = std::chrono::seconds(1),
      const std::function<bool()>& may_advance = [] { return true; }) {
    return testing_support::WaitUntil(io_, condition,
                                      {.after = std::chrono::milliseconds(10),
                                       .action =
                                           [&] {
                                             if (clock_.WaiterCount() > 0 && may_advance()) clock_.Advance(step);
                                           }},
                                      std::chrono::seconds(60));
  }

  // Starts `task` on the loop; an exception fails the test.
  void Post(boost::asio::awaitable<void> task, std::string name = "orchestrator test task") {
    boost::asio::co_spawn(io_, std::move(task), testing_support::FailTestOnException{std::move(name)});
  }

  // Runs `task` to its end.
  void Run(boost::asio::awaitable<void> task, std::string name = "orchestrator test task") {
    bool done = false;
    Post(
        [](boost::asio::awaitable<void> inner, bool* finished) -> boost::asio::awaitable<void> {
          co_await std::move(inner);
          *finished = true;
        }(std::move(task), &done),
        std::move(name));
    ASSERT_TRUE(Drive([&] { return done; }));
  }

  // Declared first, destroyed last: coroutine frames still waiting on it
  // are destroyed with the loop.
  testing_support::ManualClock clock_;
  boost::asio::io_context io_;
  testing_support::CapturedLog log_;
  std::unique_ptr<RecordingHub> hub_;
  AnsweringConsent consent_;
  std::shared_ptr<AdmissionFence> fence_;
  std::unique_ptr<AgentProcessRecovery> recovery_;
  DaemonStatusNotifier status_notifier_;
  NoAgentRecorder no_recorder_;
  std::unique_ptr<AgentOrchestrator> orchestrator_;
  NoInPlaceResume no_in_place_;
  SettableSignedInUser no_user_;
  std::unique_ptr<LaunchDispatch> dispatch_;

 private:
  std::string logger_name_ = "orchestrator";
  bool ended_ = false;
};

}  // namespace drav::orchestrator_testing
