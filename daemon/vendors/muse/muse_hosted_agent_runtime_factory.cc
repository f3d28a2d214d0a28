/*
 * Launches hosted Muse sessions and undoes a launch that fails partway. StartAsync checks
 * admission, builds the plan and writes a marker file under the minted session id; RunLaunchAsync
 * then starts the child, waits for the session, checks the sandbox, relays the start hook and
 * sends the first prompt. The `runtime` out-parameter links the two: once it is set, cleanup goes
 * through the runtime's disposal and MuseLaunchEnd, and before that StartAsync deletes the marker
 * itself.
 */
#include "daemon/vendors/muse/muse_hosted_agent_runtime_factory.h"

#include <utility>

#include "core/async/thread_pool.h"
#include "core/harness/hosted_agent.h"
#include "core/harness/vendor_tables/vendor_hooks.h"
#include "core/json/json.h"
#include "core/process/process_start_token.h"
#include "daemon/acp/acp_interaction_bridge.h"
#include "daemon/acp/runtime/acp_child_command_line.h"
#include "daemon/acp/runtime/acp_runtime_factory.h"
#include "daemon/config/daemon_config.h"
#include "daemon/vendors/muse/muse_hosted_session.h"
#include "daemon/vendors/muse/muse_launch_plan.h"
#include "daemon/vendors/muse/muse_msp_hosted_agent_runtime.h"
#include "daemon/worktrees/worktree_info.h"
#include "transcripts/muse/muse_hosted_session_marker.h"
#include "transcripts/muse/muse_model_catalog.h"

namespace drav {

namespace asio = boost::asio;

namespace {

constexpr LogMessage kLogSweepFailed{1498789970, LogLevel::kDebug, "MarkerSweepFailed",
                                     "Muse: sweeping stale hosted-session markers failed."};

// Messages passed here begin with "muse_", the prefix by which StartAsync knows an error that
// already explains itself.
Error MuseLaunchRefused(std::string message) { return Error::Make(ErrorReason::kInvalidOperation, std::move(message)); }

std::string WorktreePathOf(const RuntimeStartContext& context) {
  return context.worktree ? context.worktree->path : std::string();
}

// The end of one launch's runtime: the session's end relayed when its start
// was, else the marker deleted.
class MuseLaunchEnd final : public IMuseRuntimeDisposal {
 public:
  MuseLaunchEnd(const MuseHookRelay& relay, MuseHookEvent event, std::string home, std::string minted, std::string cwd)
      : relay_(relay),
        event_(std::move(event)),
        home_(std::move(home)),
        minted_(std::move(minted)),
        cwd_(std::move(cwd)) {}

  void MarkStartRelayed() { start_relayed_ = true; }

  // The end event carries the session id the host reported, not the minted one. It is relayed
  // without a cancel token, so a cancelled launch does not cut it short. If no session was ever
  // established, the marker is deleted even when the flag is set.
  asio::awaitable<void> OnRuntimeDisposedAsync(const MuseMspHostedAgentRuntime& runtime) override {
    const std::optional<MuseSessionDescriptor>& session = runtime.SessionHandshake().Session();
    if (start_relayed_ && session) {
      MuseHookEvent end = event_;
      end.payload = MuseHookPayloads::SessionEnd(*session, cwd_);
      end.session_id = session->session_id;
      co_await relay_.RelayAsync(std::move(end));
      co_return;
    }
    MuseHostedSessionMarker::Delete(home_, minted_);
  }

 private:
  const MuseHookRelay& relay_;
  const MuseHookEvent event_;
  const std::string home_;
  const std::string minted_;
  const std::string cwd_;
  bool start_relayed_ = false;
};

}  // namespace

// `admission_` and `relay_` are built from other members, so `config_`, `clock_`, `services_` and
// `logger_` must be declared ahead of them in the class; members are initialised in declaration
// order, not in the order of this list.
MuseHostedAgentRuntimeFactory::MuseHostedAgentRuntimeFactory(const DaemonConfig& config, MusePaths paths,
                                                             std::string home, const Clock& clock,
                                                             MuseFactoryServices services, Logger logger)
    : config_(config),
      paths_(std::move(paths)),
      home_(std::move(home)),
      clock_(clock),
      services_(std::move(services)),
      logger_(std::move(logger)),
      admission_(config_, *services_.programs, *services_.sandbox),
      relay_(*services_.runner, clock_, logger_) {
  // Sweeping is housekeeping, so a failure is logged and the factory still comes up.
  try {
    MuseHostedSessionMarker::Sweep(home_, clock_, kMarkerMaxAge);
  } catch (const std::exception&) {
    logger_.Log(kLogSweepFailed);
  }
}

std::string MuseHostedAgentRuntimeFactory::CliPath() const { return config_.programs.muse_path; }

bool MuseHostedAgentRuntimeFactory::IsAvailable() const {
  return services_.programs->Resolve(config_.programs.muse_path).has_value();
}

UnattendedSupport MuseHostedAgentRuntimeFactory::DescribeUnattendedSupport() const {
  bool version_unknown = false;
  std::optional<std::string> refusal = admission_.ReviewerRefusal(&version_unknown);
  // No refusal means supported. The unknown-version flag is reported beside it, so a caller can
  // tell that case apart from the refusal text.
  return UnattendedSupport{!refusal.has_value(), std::move(refusal), version_unknown};
}

std::optional<std::string> MuseHostedAgentRuntimeFactory::BorrowedReviewContainment() const {
  if (!SupportsUnattended()) return std::nullopt;
  return "independent-snapshot";
}

// The answer comes from the catalog directory in one step with nothing to wait for, so the token
// goes unused.
asio::awaitable<std::optional<ModelCatalog>> MuseHostedAgentRuntimeFactory::ProbeModelsAsync(CancelToken) {
  co_return MuseModelCatalog::Read(paths_.ModelCatalogDir());
}

std::vector<std::string> MuseHostedAgentRuntimeFactory::CatalogFingerprintPaths() const {
  const std::string settings = paths_.SettingsJson();
  std::vector<std::string> paths = {settings, paths_.ConfigDir() + "/auth.json"};
  // Listed afresh on each call, so catalog files that appear later are picked up.
  for (std::string& file : MuseModelCatalog::Files(paths_.ModelCatalogDir())) paths.push_back(std::move(file));
  return paths;
}

// A missing program path falls back to the bare name "drav", and a missing agent id becomes an
// empty string. The server and daemon fields stay optional.
MuseHookEvent MuseHostedAgentRuntimeFactory::HookEvent(const RuntimeStartContext& context, std::string payload,
                                                       std::string session_id) const {
  MuseHookEvent event;
  event.program_path = context.brindaval_path.value_or("drav");
  event.payload = std::move(payload);
  event.session_id = std::move(session_id);
  event.agent_id = context.agent_id.value_or("");
  event.server_url = context.server_url;
  event.daemon_id = context.daemon_id;
  event.daemon_epoch = context.daemon_epoch;
  return event;
}

asio::awaitable<Result<HostedRuntimeStart>> MuseHostedAgentRuntimeFactory::StartAsync(
    const RuntimeStartContext& original, CancelToken cancel) {
  // Copied before the first suspension, so the rest of the launch does not depend on the caller's
  // object.
  RuntimeStartContext context = original;
  const MuseLaunchAdmission& admission = admission_;
  // The check runs on the pool to keep it off the loop. Its lambda borrows `context`, which lives
  // in this frame while the frame waits.
  Result<void> admitted = co_await RunOnPool([&admission, &context] { return admission.Check(context); });
  if (!admitted) co_return admitted.error();
  Result<MuseLaunchPlan> plan = MuseLaunchPlanner::BuildPlan(context, config_, clock_);
  if (!plan) co_return plan.error();

  MuseHostedSessionMarker marker;
  marker.session_id = plan->minted_session_id;
  marker.agent_id = context.agent_id.value_or("");
  marker.daemon_id = context.daemon_id.value_or("");
  marker.daemon_epoch = context.daemon_epoch.value_or("");
  marker.written_at = json::DateTimeOffset::FromUnixNanos(
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.UtcNow().time_since_epoch()).count());
  marker.config_dir = MuseLaunchPlanner::NonDefaultConfigDir(config_);
  // An empty address or profile name is treated as absent and leaves the marker's field unset.
  if (context.server_url && !context.server_url->empty()) marker.server_url = context.server_url;
  if (const std::optional<std::string>& named = config_.start.profiles->profile_override; named && !named->empty()) {
    marker.profile = named;
  }
  marker.session_kind = std::string(*HostedSessionKinds::ToWire(
      context.is_review_flow ? HostedSessionKind::kFlowParticipant : HostedSessionKind::kHostedAgent));
  if (context.is_review_flow) marker.flow_role = context.flow_role;
  // The marker is written before any process exists, so a failed write can end the launch with
  // nothing to clean up.
  if (Result<void> written = MuseHostedSessionMarker::Write(home_, marker); !written) co_return written.error();
  // When the hooks are installed in Muse's settings, relaying as well would play each event twice.
  const bool relay_hooks = !MuseHooksInstaller::IsInstalled(paths_.SettingsJson());

  logger_.Log(kLogLaunching, context.agent_id.value_or(""), WorktreePathOf(context), plan->is_reviewer);
  std::optional<Shared<MuseMspHostedAgentRuntime>> runtime;
  std::optional<std::string> diagnostics;
  // `runtime` may be filled even when the launch fails, and that decides which cleanup follows.
  Result<void> launched = co_await RunLaunchAsync(context, *plan, relay_hooks, cancel, runtime);
  if (launched) co_return HostedRuntimeStart{.roles = *runtime};

  if (runtime) {
    co_await (*runtime)->DisposeAsync();
    // Read once disposal drained the host's standard error.
    diagnostics = (*runtime)->Process().StderrText();
  } else {
    MuseHostedSessionMarker::Delete(home_, plan->minted_session_id);
  }
  const Error& error = launched.error();
  // A cancel by the caller is returned unchanged; the child's error output would not explain it.
  if (error.IsCancelled() && cancel.IsCancelled()) co_return error;
  if (error.message.starts_with("muse_")) co_return error;
  // The captured text goes to the log, while the returned error gains just the fixed note. The
  // error is copied first because `error` is a const reference into `launched`.
  if (diagnostics && !diagnostics->empty()) {
    logger_.Log(kLogLaunchStderr, *diagnostics);
    Error noted = error;
    noted.message += kStderrNote;
    co_return noted;
  }
  co_return error;
}

// Any return before `runtime` is assigned leaves the marker to StartAsync; any later one leaves a
// live runtime that StartAsync must dispose.
asio::awaitable<Result<void>> MuseHostedAgentRuntimeFactory::RunLaunchAsync(
    const RuntimeStartContext& context, const MuseLaunchPlan& plan, bool relay_hooks, CancelToken cancel,
    std::optional<Shared<MuseMspHostedAgentRuntime>>& runtime) {
  Result<std::unique_ptr<LineProtocolChild>> process = StartMuseMspChild(
      services_.executor, MuseLaunchPlanner::BuildSpawnRequest(config_, context, plan.is_reviewer), clock_, logger_);
  if (!process) co_return process.error();
  // Taken now because the process is moved into the runtime further down.
  const int pid = (*process)->Pid();
  // Adding the owner is best effort: without a start token, a readable marker or a successful
  // write, the launch goes on with the marker as it was.
  if (std::optional<std::string> token = ProcessStartToken::ForPid(pid)) {
    std::optional<MuseHostedSessionMarker> marker = MuseHostedSessionMarker::TryRead(home_, plan.minted_session_id);
    if (marker) (void)MuseHostedSessionMarker::Write(home_, marker->WithOwner(*token, pid));
  }
  // The empty payload and minted id are placeholders that MuseLaunchEnd replaces when it relays
  // the end.
  auto end = MakeShared<MuseLaunchEnd>(relay_, HookEvent(context, "", plan.minted_session_id), home_,
                                       plan.minted_session_id, WorktreePathOf(context));
  MuseSessionSettings settings{.agent_id = context.agent_id.value_or(""),
                               .workspace_root = WorktreePathOf(context),
                               .model = MuseLaunchArgs::ResolveModel(config_, context),
                               .plan = plan,
                               .client_version = config_.hub.version};
  const Shared<MuseMspHostedAgentRuntime> started = MuseMspHostedAgentRuntime::Start(
      services_.executor, std::move(*process), std::move(settings),
      MuseRuntimeParts{services_.route, services_.activity->ActivityFor(context), end}, clock_, logger_, std::nullopt);
  // Published before the wait, so that a session that fails or is cancelled while starting can
  // still be disposed.
  runtime = started;
  Result<Done> ready = co_await started->SessionReady().Wait(cancel);
  if (!ready) co_return ready.error();

  const MuseSessionHandshake& handshake = started->SessionHandshake();
  // A missing handshake and a handshake without the field both read as "none".
  const std::string availability =
      handshake.Handshake() ? handshake.Handshake()->sandbox_availability.value_or("none") : std::string("none");
  // Anything but the exact word "available" counts as no sandbox. With "none", a reviewer is
  // refused because its read-only rule depends on the sandbox, while an ordinary session gets a
  // warning and continues.
  if (availability != "available") {
    if (plan.is_reviewer) {
      co_return MuseLaunchRefused("muse_reviewer_sandbox_unavailable: the Muse host reports sandbox availability '" +
                                  availability + "', so the reviewer's read-only posture cannot be enforced.");
    }
    logger_.Log(kLogSandboxUnavailable, availability, context.agent_id.value_or(""));
  }
  if (relay_hooks && handshake.Session()) {
    // Marked before the relay is awaited: the hook may have run even if the relay is then
    // cancelled, and its end must still be relayed.
    end->MarkStartRelayed();
    co_await relay_.RelayAsync(
        HookEvent(context, MuseHookPayloads::SessionStart(*handshake.Session(), WorktreePathOf(context)),
                  handshake.Session()->session_id),
        cancel);
    // The relay reports no result, so the token is checked here; otherwise a cancelled launch
    // would go on to send its prompt.
    if (cancel.IsCancelled()) co_return Error::Cancelled();
  }
  // Without a prompt the launch is complete as it stands, and the session waits idle.
  if (context.prompt && !context.prompt->empty()) {
    Result<void> first = co_await started->SendFirstPromptAsync(*context.prompt);
    // A timeout is reworded with the deadline and the "muse_" prefix, so StartAsync returns it as
    // it is. Other errors pass through unchanged and may still gain the note about error output.
    if (!first && first.error().Is(ErrorReason::kTimeout)) {
      const auto seconds = MuseMspHostedAgentRuntime::kDefaultRequestDeadline.count();
      co_return MuseLaunchRefused(
          "muse_first_turn_unacknowledged: the Muse host did not acknowledge the first prompt within " +
          std::to_string(seconds) + "s.");
    }
    if (!first) co_return first.error();
  }
  co_return Result<void>();
}

}  // namespace drav
