#include "daemon/orchestrator/acp_transcript_detection.h"

#include <exception>
#include <utility>

#include "core/async/spawn.h"
#include "core/base/ascii_text.h"
#include "core/base/round_trip_time.h"
#include "core/config/profile_resolution.h"
#include "core/contracts/vendor_facts.h"
#include "core/control/decision_records.h"
#include "core/harness/disabled_sessions.h"
#include "daemon/runtimes/hosted_agent_runtime.h"

namespace drav {

namespace {

constexpr LogMessage kLogBindAfterFinalized{
    895350210, LogLevel::kInformation, "AcpBindAfterFinalized",
    "ACP bind for agent {AgentId} resolved after the agent had already finalized — aborting setup without registering "
    "a binding"};
constexpr LogMessage kLogStepFailed{1673527432, LogLevel::kWarning, "StepFailed", "Error {Step} for agent {AgentId}"};
constexpr LogMessage kLogEnvelopeSetupFailed{
    1782264696, LogLevel::kWarning, "AcpSetupFailed",
    "ACP bind/forwarder setup failed for agent {AgentId} — proceeding with no live transcript for this session"};
constexpr LogMessage kLogConfirmStopped{
    167329764, LogLevel::kInformation, "ConfirmLoopStopped",
    "Confirm loop for agent {AgentId} stopped without confirming (outcome {Outcome}) — the server's recovery owns the "
    "provisional row"};
constexpr LogMessage kLogConfirmRetry{
    637798598, LogLevel::kDebug, "ConfirmRetry",
    "Confirm for agent {AgentId} did not land — retrying (a confirm failure never tears the agent down): {Error}"};
constexpr LogMessage kLogForwarderFaulted{1887699061, LogLevel::kWarning, "AcpForwarderFaulted",
                                          "ACP transcript forwarder faulted for agent {AgentId}: {Error}"};
constexpr LogMessage kLogDrainOverBudget{
    1296611025, LogLevel::kWarning, "AcpDrainOverBudget",
    "ACP final transcript drain for agent {AgentId} exceeded its {Seconds}s budget — proceeding to end the session; "
    "any undrained transcript is lost"};
constexpr LogMessage kLogInPlaceNotDiscovered{
    1845778774, LogLevel::kInformation, "InPlaceNotDiscovered",
    "Agent {AgentId} runs in place with no known session id; its transcript is not discovered, since another session "
    "in the same folder would match"};
constexpr LogMessage kLogForeignTranscript{1666594016, LogLevel::kWarning, "ForeignTranscript",
                                           "Agent {AgentId} found transcript of session {Found}, not its own session "
                                           "{Own}; not linking it"};

constexpr std::string_view kRefusedFirstTurnStep = "starting the first turn of an agent whose registration was refused";
constexpr std::string_view kDisposeForDrainStep = "disposing ACP runtime for final transcript drain";

std::string_view OutcomeName(AcpLaunchConfirmOutcome outcome) {
  switch (outcome) {
    case AcpLaunchConfirmOutcome::kConfirmed: return "Confirmed";
    case AcpLaunchConfirmOutcome::kAlreadyConfirmed: return "AlreadyConfirmed";
    case AcpLaunchConfirmOutcome::kSuperseded: return "Superseded";
    case AcpLaunchConfirmOutcome::kNotFound: return "NotFound";
  }
  return "Unknown";
}

bool Cancelled(AgentAcpTranscript& transcript) { return transcript.Cancel().Token().IsCancelled(); }

}  // namespace

std::optional<AcpForwarderHandle> AgentAcpTranscript::Forwarder() const {
  std::lock_guard lock(mutex_);
  return forwarder_;
}

TranscriptBinding AgentAcpTranscript::Binding() const {
  std::lock_guard lock(mutex_);
  return binding_;
}

void AgentAcpTranscript::SetForwarder(AcpForwarderHandle handle) {
  std::lock_guard lock(mutex_);
  forwarder_ = std::move(handle);
}

void AgentAcpTranscript::SetBinding(TranscriptBinding binding) {
  std::lock_guard lock(mutex_);
  binding_ = binding;
}

void StartForwarderAfterBind(const AcpTranscriptContext& context, const AcpBindAgent& agent,
                             const Shared<IAcpTranscriptSource>& source, const std::string& vendor,
                             int64_t resume_sequence) {
  AgentAcpTranscript& transcript = agent.transcript;
  auto gone = [&] { return Cancelled(transcript) || !agent.presence->InTable(); };
  if (gone()) {
    context.logger.Log(kLogBindAfterFinalized, agent.id);
    return;
  }
  context.hub->RegisterBinding(agent.id, AcpBindInfo{vendor, source->AcpSessionId().value_or(""),
                                                     source->Cwd().value_or(""),
                                                     source->ResolvedModel().value_or(""), std::nullopt});
  // The agent may have finalised while the binding was registered.
  if (gone()) {
    context.hub->RemoveBinding(agent.id);
    context.logger.Log(kLogBindAfterFinalized, agent.id);
    return;
  }
  AcpForwarderSetup setup{.agent_id = agent.id, .acp_session_id = source->AcpSessionId(), .source = source};
  if (resume_sequence < 0) {
    const std::optional<std::string> cwd = source->Cwd();
    setup.initial_envelope = AcpEventTranslator::BuildSessionStarted(
        0, FormatRoundTripUtc(context.clock.get().UtcNow()), cwd, source->ResolvedModel(), source->AcpSessionId(),
        std::nullopt, context.repository->FactsOf(cwd));
  } else {
    setup.resume_from_sequence = resume_sequence;
  }
  Shared<IAcpTranscriptForwarder> forwarder = context.forwarders->Make(std::move(setup));
  Completion<Done> run_task(context.executor);
  Spawn(context.executor, "ACP transcript forwarder",
        [](Shared<IAcpTranscriptForwarder> forwarder, std::string id, CancelToken cancel, Logger logger,
           Completion<Done> done) -> boost::asio::awaitable<void> {
          co_await ForwardAcpTranscriptAsync(std::move(forwarder), std::move(id), std::move(cancel), logger);
          done.TrySet(Done{});
        }(forwarder, agent.id, transcript.Cancel().Token(), context.logger, run_task));
  transcript.SetForwarder(AcpForwarderHandle{forwarder, run_task});
  transcript.SetBinding(TranscriptBinding::kBound);
  source->ServerBindSettled(true);
}

void SettleUnboundTranscript(AgentAcpTranscript& transcript, IAcpTranscriptSource& source) {
  transcript.SetBinding(TranscriptBinding::kUnbound);
  source.ServerBindSettled(false);
}

boost::asio::awaitable<void> BeginRefusedFirstTurnAsync(Shared<IAgentInput> runtime, std::string agent_id,
                                                        CancelToken read_cancel, Logger logger) {
  try {
    co_await runtime->BeginFirstTurnAsync(read_cancel);
  } catch (const std::exception&) {
    logger.Log(kLogStepFailed, kRefusedFirstTurnStep, agent_id);
  }
}

boost::asio::awaitable<void> FailEnvelopeSourcedLaunchAsync(std::string agent_id, std::string reason,
                                                            Shared<IEnvelopeLaunchFailure> steps, Logger logger) {
  try {
    if (!steps->InTable()) co_return;
    steps->SetFailed();
    co_await steps->CleanupAsync();
    co_await steps->ReportLaunchFailedAsync(reason);
  } catch (const std::exception&) {
    logger.Log(kLogEnvelopeSetupFailed, agent_id);
  }
}

boost::asio::awaitable<void> ConfirmSessionLaunchLoopAsync(AcpTranscriptContext context, std::string agent_id,
                                                           std::string session_id, int64_t ownership_token,
                                                           CancelToken cancel) {
  while (!cancel.IsCancelled()) {
    Result<AcpLaunchConfirmOutcome> answer =
        co_await context.hub->ConfirmSessionLaunchAsync(agent_id, session_id, ownership_token, cancel);
    if (answer) {
      if (*answer == AcpLaunchConfirmOutcome::kSuperseded || *answer == AcpLaunchConfirmOutcome::kNotFound) {
        context.logger.Log(kLogConfirmStopped, agent_id, OutcomeName(*answer));
      }
      co_return;
    }
    if (cancel.IsCancelled()) co_return;
    context.logger.Log(kLogConfirmRetry, agent_id, answer.error().message);
    if (!co_await context.clock.get().Wait(kConfirmRetryDelay, cancel)) co_return;
  }
}

boost::asio::awaitable<void> ForwardAcpTranscriptAsync(Shared<IAcpTranscriptForwarder> forwarder, std::string agent_id,
                                                       CancelToken cancel, Logger logger) {
  try {
    Result<void> ran = co_await forwarder->RunAsync(cancel);
    if (!ran && !ran.error().IsCancelled()) logger.Log(kLogForwarderFaulted, agent_id, ran.error().message);
  } catch (const std::exception& failure) {
    logger.Log(kLogForwarderFaulted, agent_id, failure.what());
  }
}

boost::asio::awaitable<void> FinalDrainAcpTranscriptAsync(const Clock& clock, Logger logger, std::string agent_id,
                                                          std::shared_ptr<IAgentStop> runtime,
                                                          AcpForwarderHandle handle, AgentAcpTranscript* transcript) {
  try {
    if (runtime) co_await runtime->DisposeAsync();
  } catch (const std::exception&) {
    logger.Log(kLogStepFailed, kDisposeForDrainStep, agent_id);
  }
  bool finished = handle.run_task.IsDone();
  if (!finished) {
    TimeLimit limit = co_await TimeLimit::Start(clock, kFinalDrainBudget, CancelToken());
    finished = (co_await handle.run_task.Wait(limit.Token())).has_value();
  }
  if (finished) co_return;
  logger.Log(kLogDrainOverBudget, agent_id, kFinalDrainBudget.count());
  if (transcript != nullptr) transcript->Cancel().Cancel();
}

namespace {

class KnownSessionLocator final : public ITranscriptLocator {
 public:
  KnownSessionLocator(Shared<ISessionTranscriptFinder> finder, std::string directory, std::string session_id)
      : finder_(std::move(finder)), directory_(std::move(directory)), session_id_(std::move(session_id)) {}
  std::optional<FoundTranscript> Locate() override { return finder_->FindSession(directory_, session_id_); }

 private:
  Shared<ISessionTranscriptFinder> finder_;
  std::string directory_;
  std::string session_id_;
};

class WinnerLocator final : public ITranscriptLocator {
 public:
  WinnerLocator(Shared<ISessionTranscriptFinder> finder, std::string directory, std::string cwd,
                std::chrono::system_clock::time_point since)
      : finder_(std::move(finder)), directory_(std::move(directory)), cwd_(std::move(cwd)), since_(since) {}
  std::optional<FoundTranscript> Locate() override { return finder_->FindWinner(directory_, cwd_, since_); }

 private:
  Shared<ISessionTranscriptFinder> finder_;
  std::string directory_;
  std::string cwd_;
  std::chrono::system_clock::time_point since_;
};

// The agent's own transcript only; the foreign paths already reported
// belong to this discovery.
class OwnTranscriptLocator final : public ITranscriptLocator {
 public:
  OwnTranscriptLocator(TranscriptLocator inner, std::string agent_id, std::optional<std::string> own_session,
                       Logger logger)
      : inner_(std::move(inner)),
        agent_id_(std::move(agent_id)),
        own_session_(std::move(own_session)),
        logger_(std::move(logger)) {}
  std::optional<FoundTranscript> Locate() override {
    return OwnTranscript(agent_id_, own_session_, inner_->Locate(), reported_, logger_);
  }

 private:
  TranscriptLocator inner_;
  std::string agent_id_;
  std::optional<std::string> own_session_;
  Logger logger_;
  std::set<std::string> reported_;
};

}  // namespace

std::optional<TranscriptLocator> SessionLocator(const DetectionAgent& agent,
                                                std::chrono::system_clock::time_point since,
                                                Shared<ISessionTranscriptFinder> finder, bool always_locate,
                                                const Logger& logger) {
  std::optional<std::string> known = agent.vendor_session ? agent.vendor_session : agent.session_id;
  if (known) {
    return TranscriptLocator(std::make_shared<KnownSessionLocator>(std::move(finder), agent.transcript_directory, *known));
  }
  if (agent.work == WorkLocation::kBorrowedCwd && !always_locate) {
    logger.Log(kLogInPlaceNotDiscovered, agent.id);
    return std::nullopt;
  }
  return TranscriptLocator(
      std::make_shared<WinnerLocator>(std::move(finder), agent.transcript_directory, agent.cwd, since));
}

std::optional<TranscriptLocator> ClaudeTranscriptLocator(const DetectionAgent& agent,
                                                         std::chrono::system_clock::time_point since,
                                                         Shared<ISessionTranscriptFinder> finder,
                                                         const Logger& logger) {
  return SessionLocator(agent, since, std::move(finder), false, logger);
}

std::optional<TranscriptLocator> CodexRolloutLocator(const DetectionAgent& agent,
                                                     std::chrono::system_clock::time_point since,
                                                     Shared<ISessionTranscriptFinder> finder, const Logger& logger) {
  return SessionLocator(agent, since, std::move(finder), true, logger);
}

std::optional<FoundTranscript> OwnTranscript(const std::string& agent_id, const std::optional<std::string>& own_session,
                                             std::optional<FoundTranscript> found,
                                             std::set<std::string>& reported_paths, const Logger& logger) {
  if (!found) return std::nullopt;
  const std::optional<std::string> own = SessionIdNames::Canonical(own_session);
  if (own && SessionIdNames::Canonical(found->session_id) != own) {
    if (reported_paths.insert(found->path).second) {
      logger.Log(kLogForeignTranscript, agent_id, found->session_id, *own_session);
    }
    return std::nullopt;
  }
  return found;
}

Completion<Done> DetectSessionIdAsync(const boost::asio::any_io_executor& executor, const DetectionAgent& agent,
                                      std::string_view vendor, std::chrono::system_clock::time_point since,
                                      const DetectionLocators& locators, IDiscoveryRunner& run, const Logger& logger) {
  std::optional<TranscriptLocator> locator;
  switch (HostedVendorTraits::OfIgnoringCase(vendor).session_finding) {
    case SessionTranscriptFinding::kProjectTranscript:
      locator = ClaudeTranscriptLocator(agent, since, locators.claude, logger);
      break;
    case SessionTranscriptFinding::kSessionRollout:
      locator = CodexRolloutLocator(agent, since, locators.codex, logger);
      break;
    case SessionTranscriptFinding::kOwnLocator:
      locator = locators.muse->LocatorFor(agent);
      break;
    case SessionTranscriptFinding::kNone:
      break;
  }
  if (!locator || !*locator) return Completion<Done>::Completed(executor, Done{});
  return run.Run(std::make_shared<OwnTranscriptLocator>(std::move(*locator), agent.id, agent.session_id, logger));
}

void FollowDiscoveredTranscript(ITranscriptObserver* recorder, const std::string& agent_id, std::string_view vendor,
                                const std::optional<std::string>& cwd, const std::optional<std::string>& session_id,
                                const std::string& path) {
  const HostedVendorTraits traits = HostedVendorTraits::OfIgnoringCase(vendor);
  if (recorder == nullptr || !traits.follows_found_transcript) return;
  std::optional<std::string> canonical = SessionIdNames::Canonical(session_id);
  if (!canonical) return;
  RecordedSource source;
  source.agent_id = agent_id;
  source.session_id = *canonical;
  source.transcript_path = path;
  source.vendor = std::string(HarnessNames::VendorId(traits.harness));
  source.cwd = cwd;
  recorder->ObserveTranscript(std::move(source));
}

boost::asio::awaitable<std::optional<std::string>> GetOriginRemoteAsync(GitRunner& git, std::string directory,
                                                                        CancelToken cancel) {
  GitRunSpec spec;
  spec.directory = std::move(directory);
  spec.timeout = kOriginRemoteLimit;
  spec.max_output_bytes = 64 * 1024;
  Result<std::string> result = co_await git.RunGitCaptureBytes(std::move(spec), std::move(cancel),
                                                                {"remote", "get-url", "origin"});
  if (!result) co_return std::nullopt;
  const std::string_view url = TrimAscii(*result);
  if (url.empty()) co_return std::nullopt;
  co_return RemoteMatcher::NormalizeRemoteUrl(std::string(url));
}

}  // namespace drav
