#include "daemon/host/acp_launch_binding.h"

#include <exception>
#include <optional>
#include <utility>

#include "core/async/spawn.h"
#include "daemon/acp/runtime/acp_transcript_forwarder.h"
#include "daemon/runtimes/hosted_agent_runtime.h"

namespace drav {

namespace asio = boost::asio;

namespace {

constexpr LogMessage kLogBindingReopenedRefused{
    21, LogLevel::kInformation, "ReopenedTranscriptRefused",
    "The server records nothing of the ACP session agent {AgentId} reopened; its first turn stays held"};
constexpr LogMessage kLogBindingFailed{
    22, LogLevel::kWarning, "AcpBindFailed",
    "ACP bind/forwarder setup failed for agent {AgentId} — proceeding with no live transcript for this session: "
    "{Error}"};
constexpr LogMessage kLogBindingClaimFailed{
    23, LogLevel::kWarning, "AcpSourceClaimFailed",
    "Source claim for agent {AgentId} failed — tearing the launch down (the session cannot be envelope-stamped): "
    "{Error}"};
constexpr LogMessage kLogBindingClaimRejected{
    24, LogLevel::kWarning, "AcpSourceClaimRejected",
    "Source claim for agent {AgentId} was rejected by the server — tearing the launch down"};
constexpr LogMessage kLogBindingAbortedAgentGone{
    25, LogLevel::kInformation, "AcpBindAbortedAgentGone",
    "ACP bind for agent {AgentId} resolved after the agent had already finalized — aborting setup without registering "
    "a binding"};

constexpr std::string_view kClaimRejectedReason = "Hosted session source claim rejected by the server";

// The transcript forwarder behind the orchestrator's forwarder interface.
class AcpLaunchForwarder final : public IAcpTranscriptForwarder {
 public:
  explicit AcpLaunchForwarder(Result<std::shared_ptr<AcpTranscriptForwarder>> forwarder)
      : forwarder_(std::move(forwarder)) {}

  asio::awaitable<Result<void>> RunAsync(CancelToken cancel) override {
    if (!forwarder_) co_return forwarder_.error();
    co_return co_await (*forwarder_)->RunAsync(std::move(cancel));
  }
  std::optional<Completion<bool>> BindOutcome() const override {
    if (!forwarder_) return std::nullopt;
    return (*forwarder_)->FirstAcceptance();
  }

 private:
  Result<std::shared_ptr<AcpTranscriptForwarder>> forwarder_;
};

AcpBindAgent BindAgentOf(const AcpLaunchAgent& agent) {
  return AcpBindAgent{.id = agent.agent.id, .transcript = agent.transcript, .presence = agent.presence};
}

bool MoveReopened(AgentInstance& agent, ReopenedTranscript from, ReopenedTranscript to) {
  return agent.reopened_transcript.compare_exchange_strong(from, to);
}

// Marks the agent bound once a forwarder runs for it.
void NoteForwarderStarted(AcpLaunchAgent& agent) {
  if (agent.transcript.Forwarder()) agent.agent.SetTranscriptBound(true);
}

void RefuseReopened(const AcpLaunchBindingContext& context, AcpLaunchAgent& agent) {
  agent.agent.SetTranscriptBound(false);
  agent.agent.TryRefuseReopenedTranscript();
  context.transcript.logger.Log(kLogBindingReopenedRefused, agent.agent.id);
}

std::string DescribeFailure(const AcpLaunchBindingContext& context, const Error& error) {
  return context.failure_text->Describe(error);
}

// The steps after the bind; a failure is returned, not thrown.
asio::awaitable<Result<void>> ForwardAfterBindAsync(const AcpLaunchBindingContext& context, AcpLaunchAgent& agent,
                                                    const Shared<IAcpTranscriptSource>& source,
                                                    const std::string& vendor, bool reopened, CancelToken token) {
  const std::string& agent_id = agent.agent.id;
  const std::string session_id = source->AcpSessionId().value_or("");
  Result<void> bound = co_await context.bind_hub->AcpSessionStartedAsync(
      agent_id, vendor, session_id, source->Cwd().value_or(""), source->ResolvedModel().value_or(""), token);
  if (!bound) co_return bound.error();
  if (!reopened) {
    StartForwarderAfterBind(context.transcript, BindAgentOf(agent), source, vendor, -1);
    NoteForwarderStarted(agent);
    co_return Result<void>();
  }
  // An empty batch asks the server where the reopened session stands.
  Result<AcpBatchAck> probe = co_await context.bind_hub->SendAcpEventsAsync(agent_id, session_id, {}, token);
  if (!probe) co_return probe.error();
  if (probe->rejected) {
    RefuseReopened(context, agent);
    co_return Result<void>();
  }
  StartForwarderAfterBind(context.transcript, BindAgentOf(agent), source, vendor, probe->accepted_seq);
  NoteForwarderStarted(agent);
  std::optional<AcpForwarderHandle> handle = agent.transcript.Forwarder();
  std::optional<Completion<bool>> outcome = handle ? handle->forwarder->BindOutcome() : std::nullopt;
  bool accepted = false;
  if (outcome) {
    Result<bool> settled = co_await outcome->Wait(token);
    if (!settled) co_return settled.error();
    accepted = *settled;
  }
  if (!accepted) {
    RefuseReopened(context, agent);
    co_return Result<void>();
  }
  if (MoveReopened(agent.agent, ReopenedTranscript::kPending, ReopenedTranscript::kAccepted)) {
    source->ReleaseFirstTurn();
  }
  co_return Result<void>();
}

}  // namespace

asio::awaitable<void> StartAcpForwardingAsync(AcpLaunchBindingContext context, AcpLaunchAgent agent,
                                              Shared<IAcpTranscriptSource> source, std::string vendor) {
  const bool reopened = source->Reopened();
  if (reopened) MoveReopened(agent.agent, ReopenedTranscript::kNone, ReopenedTranscript::kPending);
  const CancelToken token = agent.transcript.Cancel().Token();
  Result<void> done;
  try {
    done = co_await ForwardAfterBindAsync(context, agent, source, vendor, reopened, token);
  } catch (const std::exception& failure) {
    done = Error::Make(ErrorReason::kInvalidOperation, failure.what());
  }
  if (done) co_return;
  if (reopened) agent.agent.TryRefuseReopenedTranscript();
  context.transcript.logger.Log(kLogBindingFailed, agent.agent.id, done.error().message);
  agent.agent.SetTranscriptBound(false);
  SettleUnboundTranscript(agent.transcript, *source);
}

asio::awaitable<void> StartEnvelopeSourcedSessionAsync(AcpLaunchBindingContext context, AcpLaunchAgent agent,
                                                       Shared<IAcpTranscriptSource> source,
                                                       Shared<IHostedAgentRuntime> runtime, std::string vendor,
                                                       Shared<IEnvelopeLaunchFailure> failure) {
  const std::string agent_id = agent.agent.id;
  const std::string session_id = source->AcpSessionId().value_or("");
  const Logger& logger = context.transcript.logger;
  const CancelToken token = agent.transcript.Cancel().Token();

  Result<AcpSourceClaimOutcome> claim =
      co_await context.bind_hub->AcpSessionSourceClaimAsync(agent_id, session_id, token);
  if (!claim) {
    logger.Log(kLogBindingClaimFailed, agent_id, claim.error().message);
    co_await FailEnvelopeSourcedLaunchAsync(agent_id, DescribeFailure(context, claim.error()), std::move(failure),
                                            logger);
    co_return;
  }
  if (claim->outcome == AcpBindOutcome::kRejected) {
    logger.Log(kLogBindingClaimRejected, agent_id);
    co_await FailEnvelopeSourcedLaunchAsync(agent_id, std::string(kClaimRejectedReason), std::move(failure), logger);
    co_return;
  }

  std::optional<Error> failed;
  try {
    StartForwarderAfterBind(context.transcript, BindAgentOf(agent), source, vendor, claim->accepted_seq);
    NoteForwarderStarted(agent);
    if (token.IsCancelled() || !agent.presence->InTable()) {
      // StartForwarderAfterBind said so already when it found the agent gone.
      if (agent.transcript.Forwarder()) logger.Log(kLogBindingAbortedAgentGone, agent_id);
      co_return;
    }
    co_await runtime->BeginFirstTurnAsync(token);
    Spawn(context.transcript.executor, "ACP launch confirm",
          ConfirmSessionLaunchLoopAsync(context.transcript, agent_id, session_id, claim->ownership_token, token));
  } catch (const std::exception& error) {
    failed = Error::Make(ErrorReason::kInvalidOperation, error.what());
  }
  if (!failed) co_return;
  logger.Log(kLogBindingFailed, agent_id, failed->message);
  co_await FailEnvelopeSourcedLaunchAsync(agent_id, DescribeFailure(context, *failed), std::move(failure), logger);
}

namespace {

// One binding's batches, sent through the hub under its agent and session.
class HubAcpBatchSender final : public IAcpBatchSender {
 public:
  HubAcpBatchSender(std::shared_ptr<IAcpSessionBindHub> hub, std::string agent_id, std::string session_id)
      : hub_(std::move(hub)), agent_id_(std::move(agent_id)), session_id_(std::move(session_id)) {}

  asio::awaitable<Result<AcpBatchAck>> SendBatchAsync(std::vector<AcpEventEnvelope> batch,
                                                      CancelToken cancel) override {
    return hub_->SendAcpEventsAsync(agent_id_, session_id_, std::move(batch), std::move(cancel));
  }

 private:
  const std::shared_ptr<IAcpSessionBindHub> hub_;
  const std::string agent_id_;
  const std::string session_id_;
};

class AcpLaunchForwarders final : public IAcpForwarderFactory {
 public:
  AcpLaunchForwarders(asio::any_io_executor executor, const Clock& clock, Shared<IAcpSessionBindHub> hub, Logger logger)
      : executor_(std::move(executor)), clock_(clock), hub_(std::move(hub)), logger_(std::move(logger)) {}

  Shared<IAcpTranscriptForwarder> Make(AcpForwarderSetup setup) override {
    AcpTranscriptForwarder::Setup forwarder{
        .executor = executor_, .reader = MakeShared<TranscriptSourceEnvelopeReader>(setup.source), .logger = logger_};
    forwarder.initial_envelope = std::move(setup.initial_envelope);
    forwarder.resume = setup.resume_from_sequence >= 0;
    forwarder.last_acknowledged = setup.resume_from_sequence;
    Shared<IAcpBatchSender> sender =
        MakeShared<HubAcpBatchSender>(hub_, setup.agent_id, setup.acp_session_id.value_or(""));
    return MakeShared<AcpLaunchForwarder>(
        AcpTranscriptForwarder::Create(std::move(forwarder), std::move(sender), clock_));
  }

 private:
  asio::any_io_executor executor_;
  const Clock& clock_;
  Shared<IAcpSessionBindHub> hub_;
  Logger logger_;
};

}  // namespace

Shared<IAcpForwarderFactory> MakeAcpForwarderFactory(asio::any_io_executor executor, const Clock& clock,
                                                     Shared<IAcpSessionBindHub> hub, Logger logger) {
  return MakeShared<AcpLaunchForwarders>(std::move(executor), clock, std::move(hub), std::move(logger));
}

}  // namespace drav
