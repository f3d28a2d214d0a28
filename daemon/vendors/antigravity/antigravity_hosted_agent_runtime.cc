#include "daemon/vendors/antigravity/antigravity_hosted_agent_runtime.h"

#include <exception>
#include <utility>

#include "core/base/ascii_text.h"
#include "core/base/round_trip_time.h"
#include "daemon/acp/acp_event_translator.h"
#include "daemon/vendors/antigravity/antigravity_step_accumulator.h"

namespace drav {

namespace asio = boost::asio;

namespace {

constexpr LogMessage kAgyLogWorkerFailed{310950654, LogLevel::kDebug, "",
                                         "Antigravity: turn worker ended unexpectedly (agentId={AgentId})."};
constexpr LogMessage kAgyLogSpawnDeadline{1269226237, LogLevel::kWarning, "",
                                          "Antigravity: turn 1 spawn exceeded the launch deadline; entering Terminal."};
constexpr LogMessage kAgyLogSpawnFailed{1321032427, LogLevel::kWarning, "",
                                        "Antigravity: turn process failed to spawn; entering Terminal. {Error}"};
constexpr LogMessage kAgyLogPidRefused{
    1996173582, LogLevel::kWarning, "",
    "Antigravity: could not durably record this turn's child (agentId={AgentId}, pid={Pid}); failing the turn rather "
    "than running it untracked. {Error}"};
constexpr LogMessage kAgyLogMismatch{
    1066812285, LogLevel::kError, "",
    "Antigravity: conversation id changed from {Old} to {New} mid-session (agentId={AgentId}); entering Terminal."};
constexpr LogMessage kAgyLogTurnDeadline{2086110402, LogLevel::kWarning, "",
                                         "Antigravity: turn exceeded its per-turn deadline; entering Terminal."};
constexpr LogMessage kAgyLogActivityFailed{
    1529528027, LogLevel::kWarning, "",
    "Antigravity: activity-clock callback threw while entering Terminal (agentId={AgentId})."};
constexpr LogMessage kAgyLogKeyIgnored{
    1680487718, LogLevel::kDebug, "",
    "Antigravity runtime ignoring SendSpecialKeyAsync({Key}) — no special-key surface."};
constexpr LogMessage kAgyLogNoGracefulStop{
    1875162797, LogLevel::kDebug, "",
    "Antigravity runtime: no graceful-stop channel between turns; falling through to terminate."};
constexpr LogMessage kAgyLogWorkerNotJoined{
    174841539, LogLevel::kDebug, "",
    "Antigravity: the turn worker did not join within the dispose budget (agentId={AgentId})."};
constexpr LogMessage kAgyLogDisposalFailed{928054187, LogLevel::kWarning, "",
                                           "Antigravity: the runtime's disposal callback failed (agentId={AgentId})."};
constexpr LogMessage kAgyLogExitsUnconfirmed{
    2022092334, LogLevel::kWarning, "",
    "Antigravity: could not confirm this reviewer's turn children exited (agentId={AgentId}, "
    "workerJoined={WorkerJoined}, inFlightChildExited={InFlightConfirmed}, "
    "lastTurnExitConfirmed={TurnExitConfirmed}); leaving its reviewer home for the startup sweep rather than "
    "deleting it under a live process."};

Error AgyInvalidOperation(std::string message) {
  return Error::Make(ErrorReason::kInvalidOperation, std::move(message));
}

}  // namespace

AntigravityHostedAgentRuntime::AntigravityHostedAgentRuntime(asio::any_io_executor executor,
                                                             Shared<IAgyTurnSpawner> spawner, Logger logger,
                                                             const Clock& clock, Shared<IAcpActivity> activity,
                                                             Shared<IAgyRuntimeDisposal> disposal,
                                                             AntigravityRuntimeSetup setup)
    : executor_(executor),
      spawner_(std::move(spawner)),
      logger_(std::move(logger)),
      clock_(clock),
      activity_(std::move(activity)),
      disposal_(std::move(disposal)),
      setup_(std::move(setup)),
      exited_(executor),
      barrier_(executor),
      conversation_id_(setup_.resume_session_id && !setup_.resume_session_id->empty() ? setup_.resume_session_id
                                                                                      : std::nullopt),
      cwd_(setup_.cwd),
      turn_idle_(executor),
      output_(executor, setup_.envelope_capacity, "Antigravity", logger_, *activity_, setup_.journal),
      queue_(executor, setup_.pending_capacity, logger_, output_),
      worker_done_(executor),
      tasks_(executor) {
  turn_idle_.Set();
  tasks_.Spawn("Antigravity turn worker", RunWorkerAsync());
}

AntigravityHostedAgentRuntime::~AntigravityHostedAgentRuntime() = default;

bool AntigravityHostedAgentRuntime::HasExited() const {
  switch (state_) {
    case State::kIdle:
      return false;
    case State::kTerminal:
      return true;
    default:
      return current_ && current_->HasExited();
  }
}

std::optional<int> AntigravityHostedAgentRuntime::ExitCode() const {
  if (state_ != State::kTerminal) return std::nullopt;
  return exit_code_;
}

// Input.

Result<InputWrite> AntigravityHostedAgentRuntime::EnqueueTurn(std::string text, bool wait_for_write,
                                                              std::optional<json::Guid> dispatch_id) {
  return queue_.Enqueue(std::move(text), wait_for_write, dispatch_id, state_ == State::kTerminal);
}

asio::awaitable<Result<void>> AntigravityHostedAgentRuntime::SendUserInputAsync(std::string text) {
  Result<InputWrite> queued = EnqueueTurn(std::move(text), false, std::nullopt);
  if (!queued) co_return queued.error();
  co_return Result<void>();
}

asio::awaitable<Result<void>> AntigravityHostedAgentRuntime::SendUserInputAndWaitForWriteAsync(std::string text) {
  Result<InputWrite> queued = EnqueueTurn(std::move(text), true, std::nullopt);
  if (!queued) co_return queued.error();
  const InputWrite written = *queued;
  Result<Done> done = co_await written.Wait();
  if (!done) co_return done.error();
  co_return Result<void>();
}

asio::awaitable<InputAdmissionResult> AntigravityHostedAgentRuntime::SendDispatchedInputAsync(std::string text,
                                                                                              json::Guid dispatch_id) {
  Result<InputWrite> queued = EnqueueTurn(std::move(text), true, dispatch_id);
  if (!queued) co_return queued.error();
  co_return InputAdmission::Of(*queued);
}

asio::awaitable<void> AntigravityHostedAgentRuntime::WaitForTurnIdleAsync(CancelToken cancel) {
  while (!turn_idle_.IsSet()) {
    if (!co_await turn_idle_.Wait(cancel)) co_return;
  }
}

asio::awaitable<Result<void>> AntigravityHostedAgentRuntime::SendSpecialKeyAsync(std::string key) {
  logger_.Log(kAgyLogKeyIgnored, key);
  co_return Result<void>();
}

asio::awaitable<void> AntigravityHostedAgentRuntime::WaitForEndAsync(CancelToken cancel) {
  co_await exited_.Wait(cancel);
}

// The worker.

asio::awaitable<void> AntigravityHostedAgentRuntime::RunWorkerAsync() {
  const CancelToken token = lifetime_.Token();
  bool first_turn = true;
  try {
    while (std::optional<PendingTurn> turn = co_await queue_.NextAsync(token)) {
      if (state_ == State::kTerminal) {
        AntigravityTurnQueue::Fail(*turn, AgyInvalidOperation(std::string(AntigravityTurnQueue::kNeverDelivered)));
        continue;
      }
      co_await TakeTurnAsync(std::move(*turn), first_turn, token);
      first_turn = false;
    }
  } catch (const std::exception& e) {
    logger_.Log(kAgyLogWorkerFailed, setup_.agent_id);
    EnterTerminal(1);
  }
  worker_done_.Set();
}

asio::awaitable<void> AntigravityHostedAgentRuntime::TakeTurnAsync(PendingTurn turn, bool first_turn,
                                                                   CancelToken token) {
  if (state_ != State::kTerminal) state_ = State::kInTurn;
  turn_idle_.Reset();
  AcpEventEnvelope user = AcpEventTranslator::BuildUserMessage(0, FormatRoundTripUtc(clock_.UtcNow()), turn.text);
  user.dispatch_id = turn.dispatch_id;
  output_.Write(std::move(user), false);
  activity_->SetTurnInFlight(true);
  std::exception_ptr failure;
  try {
    co_await ProcessTurnAsync(turn, first_turn, token);
  } catch (...) {
    failure = std::current_exception();
  }
  if (state_ == State::kInTurn) state_ = State::kIdle;
  activity_->SetTurnInFlight(false);
  turn_idle_.Set();
  if (failure) std::rethrow_exception(failure);
}

asio::awaitable<std::shared_ptr<IAgyTurnProcess>> AntigravityHostedAgentRuntime::SpawnTurnProcessAsync(
    const PendingTurn& turn, bool first_turn, CancelToken token) {
  std::optional<TimeLimit> deadline;
  CancelToken spawn_token = token;
  if (first_turn && setup_.launch_deadline) {
    deadline.emplace(co_await TimeLimit::Start(clock_, *setup_.launch_deadline, token));
    spawn_token = deadline->Token();
  }
  Result<std::shared_ptr<IAgyTurnProcess>> child =
      co_await spawner_->SpawnAsync(turn.text, conversation_id_, spawn_token);
  if (child) co_return *child;
  if (token.IsCancelled()) {
    AntigravityTurnQueue::Fail(turn,
                               AgyInvalidOperation("Antigravity runtime stopped before this turn's process spawned."));
    co_return nullptr;
  }
  if (deadline && deadline->Expired()) {
    AntigravityTurnQueue::Fail(turn, Error::Make(ErrorReason::kTimeout,
                                                 "Antigravity: turn 1's process did not spawn within the launch "
                                                 "deadline."));
    logger_.Log(kAgyLogSpawnDeadline);
    EnterTerminal(1);
    co_return nullptr;
  }
  AntigravityTurnQueue::Fail(turn, child.error());
  logger_.Log(kAgyLogSpawnFailed, child.error().message);
  EnterTerminal(1);
  co_return nullptr;
}

asio::awaitable<void> AntigravityHostedAgentRuntime::ProcessTurnAsync(const PendingTurn& turn, bool first_turn,
                                                                      CancelToken token) {
  std::shared_ptr<IAgyTurnProcess> child = co_await SpawnTurnProcessAsync(turn, first_turn, token);
  if (!child) co_return;
  last_turn_exit_confirmed_ = false;
  if (first_turn) activity_->SetLaunchStage("spawned");
  std::exception_ptr failure;
  try {
    bool read = true;
    if (pid_record_) {
      if (Result<void> recorded = pid_record_->Record(child->Pid()); !recorded) {
        logger_.Log(kAgyLogPidRefused, setup_.agent_id, child->Pid(), recorded.error().message);
        AntigravityTurnQueue::Fail(turn, recorded.error());
        co_await child->TerminateAsync(kChildExitWait);
        EnterTerminal(1);
        read = false;
      }
    }
    if (read && state_ == State::kTerminal) {
      // A terminate raced the spawn.
      if (turn.written) turn.written->TrySet(Done{});
      co_await child->TerminateAsync(kChildExitWait);
      read = false;
    }
    if (read) {
      current_ = child;
      if (turn.written) turn.written->TrySet(Done{});
      std::optional<TimeLimit> deadline;
      CancelToken read_token = token;
      if (setup_.turn_deadline) {
        deadline.emplace(co_await TimeLimit::Start(clock_, *setup_.turn_deadline, token));
        read_token = deadline->Token();
      }
      TurnOutcome outcome;
      const ReadEnd end = co_await ReadTurnAsync(*child, read_token, outcome);
      current_.reset();
      if (token.IsCancelled()) {
        // Terminated: the reaping below is all that is left.
      } else if (end == ReadEnd::kMismatch) {
        co_await child->TerminateAsync(kChildExitWait);
        EnterTerminal(1);
      } else if (deadline && deadline->Expired()) {
        co_await child->TerminateAsync(kChildExitWait);
        logger_.Log(kAgyLogTurnDeadline);
        EnterTerminal(1);
      } else {
        co_await child->WaitForExitAsync(kChildExitWait);
        if (outcome.result_seen) {
          if (state_ != State::kTerminal)
            exit_code_ = EqualsIgnoreAsciiCase(outcome.status.value_or(""), "SUCCESS") ? 0 : 1;
          FaultBarrierIfUnresolved(
              "Antigravity: this turn ended without the runtime ever resolving a conversation id from an `init` "
              "event.");
        } else {
          const std::optional<int> code = child->ExitCode();
          EnterTerminal(code && *code != 0 ? *code : 1);
        }
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }
  co_await ReapAsync(*child);
  if (failure) std::rethrow_exception(failure);
}

asio::awaitable<AntigravityHostedAgentRuntime::ReadEnd> AntigravityHostedAgentRuntime::ReadTurnAsync(
    IAgyTurnProcess& child, CancelToken token, TurnOutcome& outcome) {
  AntigravityStepAccumulator steps;
  while (true) {
    Result<std::optional<std::string>> line = co_await child.ReadLineAsync(token);
    if (!line || !*line) co_return ReadEnd::kOutputEnded;
    std::optional<AntigravityEvent> event = AntigravityNdjson::TryParseLine(**line);
    if (!event) continue;
    switch (event->kind) {
      case AntigravityEventKind::kInit:
        if (!HandleInit(*event)) co_return ReadEnd::kMismatch;
        break;
      case AntigravityEventKind::kStepUpdate:
        steps.Add(*event);
        for (AcpEventEnvelope& envelope : steps.Flush(setup_.model)) output_.Write(std::move(envelope), true);
        break;
      case AntigravityEventKind::kResult:
        outcome.result_seen = true;
        outcome.status = event->status;
        break;
      case AntigravityEventKind::kUnknown:
        break;
    }
  }
}

bool AntigravityHostedAgentRuntime::HandleInit(const AntigravityEvent& event) {
  if (event.conversation_id && !event.conversation_id->empty()) {
    if (conversation_id_ && *conversation_id_ != *event.conversation_id) {
      logger_.Log(kAgyLogMismatch, *conversation_id_, *event.conversation_id, setup_.agent_id);
      return false;
    }
    conversation_id_ = event.conversation_id;
    if (barrier_.TrySet(Done{})) activity_->SetLaunchStage("session_created");
  }
  if (event.cwd && !event.cwd->empty()) cwd_ = *event.cwd;
  if (!std::exchange(session_started_emitted_, true)) {
    for (AcpEventEnvelope& envelope : AntigravityNdjson::ToEnvelopes(event, setup_.model)) {
      output_.Write(std::move(envelope), true);
    }
  }
  return true;
}

asio::awaitable<void> AntigravityHostedAgentRuntime::ReapAsync(IAgyTurnProcess& child) {
  if (!child.HasExited()) co_await child.TerminateAsync(kReapWait);
  last_turn_exit_confirmed_ = child.HasExited();
  if (last_turn_exit_confirmed_ && pid_record_) pid_record_->Clear();
  co_await child.DisposeAsync();
}

bool AntigravityHostedAgentRuntime::EnterTerminal(int exit_code) {
  if (state_ == State::kTerminal) return false;
  state_ = State::kTerminal;
  exit_code_ = exit_code;
  try {
    activity_->SetTurnInFlight(false);
  } catch (const std::exception&) {
    logger_.Log(kAgyLogActivityFailed, setup_.agent_id);
  }
  exited_.Set();
  FaultBarrierIfUnresolved("Antigravity runtime went terminal before establishing a conversation id.");
  queue_.Close();
  output_.Complete();
  return true;
}

void AntigravityHostedAgentRuntime::FaultBarrierIfUnresolved(std::string message) {
  barrier_.TrySet(AgyInvalidOperation(std::move(message)));
}

// Stopping.

asio::awaitable<void> AntigravityHostedAgentRuntime::RequestGracefulStopAsync() {
  logger_.Log(kAgyLogNoGracefulStop);
  co_return;
}

asio::awaitable<void> AntigravityHostedAgentRuntime::WaitForExitAsync(std::optional<std::chrono::nanoseconds> limit) {
  if (!limit) {
    co_await exited_.Wait();
    co_return;
  }
  TimeLimit wait = co_await TimeLimit::Start(clock_, *limit, CancelToken{});
  co_await exited_.Wait(wait.Token(), Event::AsioCancellation::kIgnored);
}

asio::awaitable<void> AntigravityHostedAgentRuntime::TerminateAsync(std::optional<std::chrono::nanoseconds> wait) {
  if (!EnterTerminal(exit_code_.value_or(0))) co_return;
  const std::shared_ptr<IAgyTurnProcess> in_flight = current_;
  lifetime_.Cancel();
  if (in_flight) co_await in_flight->TerminateAsync(wait.value_or(ManagedChildProcess::kDefaultTerminateWait));
}

asio::awaitable<void> AntigravityHostedAgentRuntime::DisposeAsync() {
  if (std::exchange(disposed_, true)) co_return;
  co_await TerminateAsync(std::chrono::nanoseconds(kDisposeBudget));
  bool joined = false;
  {
    TimeLimit join = co_await TimeLimit::Start(clock_, kDisposeBudget, CancelToken{});
    joined = co_await worker_done_.Wait(join.Token(), Event::AsioCancellation::kIgnored);
  }
  if (!joined) logger_.Log(kAgyLogWorkerNotJoined, setup_.agent_id);
  const std::shared_ptr<IAgyTurnProcess> in_flight = current_;
  const bool in_flight_exited = !in_flight || in_flight->HasExited();
  if (in_flight) co_await in_flight->DisposeAsync();
  if (!joined || !in_flight_exited || !last_turn_exit_confirmed_) {
    logger_.Log(kAgyLogExitsUnconfirmed, setup_.agent_id, joined, in_flight_exited, last_turn_exit_confirmed_);
  } else {
    try {
      disposal_->Disposed();
    } catch (const std::exception&) {
      logger_.Log(kAgyLogDisposalFailed, setup_.agent_id);
    }
  }
  co_await tasks_.Stop();
}

}  // namespace drav
