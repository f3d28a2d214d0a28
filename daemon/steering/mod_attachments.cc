#include "daemon/steering/mod_attachments.h"

#include <algorithm>
#include <utility>

#include "core/async/await_all.h"
#include "core/recording/session_ids.h"
#include "daemon/steering/claude/mod_agent_ids.h"
#include "daemon/steering/mod_steering_waits.h"

namespace drav {

namespace asio = boost::asio;

ModAttachments::ModAttachments(asio::any_io_executor executor, Shared<IAttachedAgentHub> hub,
                               Shared<const IHostedSessionCheck> hosted, ModAttachmentStore store,
                               const LaunchConsentStore& consent, const Clock& clock,
                               std::shared_ptr<DaemonStatusNotifier> status, Logger logger)
    : ModAttachments(executor, MakeShared<ModAttachmentState>(), std::move(hub), std::move(hosted), std::move(store),
                     consent, clock, std::move(status), std::move(logger)) {}

ModAttachments::ModAttachments(asio::any_io_executor executor, Shared<ModAttachmentState> state,
                               Shared<IAttachedAgentHub> hub, Shared<const IHostedSessionCheck> hosted,
                               ModAttachmentStore store, const LaunchConsentStore& consent, const Clock& clock,
                               std::shared_ptr<DaemonStatusNotifier> status, Logger logger)
    : executor_(executor),
      hub_(std::move(hub)),
      hosted_(std::move(hosted)),
      consent_(consent),
      clock_(clock),
      logger_(std::move(logger)),
      state_(std::shared_ptr<ModAttachmentState>(state)),
      queue_(*hub_, *this, logger_),
      tasks_(executor),
      writer_(executor, std::move(store), tasks_, *state_, queue_, std::move(status)),
      registration_(executor, hub_, clock_, state_, agent_gate_, tasks_, queue_, writer_, logger_),
      handovers_(executor, *hub_, clock_, *state_, queue_, tasks_, writer_, logger_) {
  // Attachments are offered: the daemon advertises "steering/1".
  hub_->SetSteeringAllowed(true);
  try {
    const ModAttachmentFile file = writer_.Load();
    state_->Restore(file, Accepting(), hub_, clock_);
    queue_.Restore(file.reports);
  } catch (const std::exception&) {
    logger_.Log(kLogRestoreFailed);
    state_->Clear();
  }
}

ModAttachments::~ModAttachments() = default;

void ModAttachments::Start() {
  hub_->Observe(std::weak_ptr<IHubLinkObserver>(shared_from_this()));
  tasks_.Spawn("steering sweep timer", SweepLoopAsync());
}

void ModAttachments::ConnectionLost() {
  for (const auto& [id, runtime] : state_->runtimes) runtime->DropHeld();
  registration_.ForgetSteering();
}

void ModAttachments::Registered() {
  const std::shared_ptr<ModAttachments> self = shared_from_this();
  if (Accepting()) {
    tasks_.Spawn("steering probe", [](std::shared_ptr<ModAttachments> owner) -> asio::awaitable<void> {
      co_await owner->registration_.SteersAsync();
    }(self));
  }
  tasks_.Spawn("steering report flush", queue_.FlushAsync(false));
  tasks_.Spawn("steering sweep", SweepAsync());
}

asio::awaitable<void> ModAttachments::StopAsync() { co_await tasks_.Stop(); }

asio::awaitable<void> ModAttachments::SweepLoopAsync() {
  while (co_await clock_.Wait(kSweepPeriod, tasks_.Token())) co_await SweepAsync();
}

// ---- admission ----

std::optional<std::string> ModAttachments::Admit(const ModAttachmentRecord& record) {
  const std::string canonical = SessionIds::Canonical(record.session_id).value_or(record.session_id);
  if (IsHosted(canonical, ModAgentIds::PidOf(record.process_key))) return "hosted";
  if (!Accepting()) return "steering_off";
  if (auto barred = state_->Barred(record.agent_id, canonical, record.process_key, record.replaces_agent_id)) return barred;

  const std::string& id = record.agent_id;
  auto live = state_->runtimes.find(id);
  if (live != state_->runtimes.end() && live->second->Attachment().process_key == record.process_key) {
    live->second->Reattach(record);
  } else {
    if (live != state_->runtimes.end()) live->second->DropHeld();
    state_->runtimes[id] = std::make_shared<ModAttachedAgentRuntime>(record, hub_, clock_);
  }
  state_->unregistered.erase(id);
  state_->pending_unregistrations.erase(id);
  if (state_->tombstones.erase(id) > 0) std::erase(state_->tombstone_order, id);
  state_->replaced.erase(id);

  if (record.replaces_agent_id && *record.replaces_agent_id != id) {
    const std::string& old_id = *record.replaces_agent_id;
    state_->replaced[old_id] = record.process_key;
    state_->carried_from[id] = old_id;
    if (auto old = state_->runtimes.find(old_id); old != state_->runtimes.end()) {
      const std::string old_key = old->second->Attachment().process_key;
      old->second->DropHeld();
      state_->runtimes.erase(old);
      state_->unregistered.erase(old_id);
      state_->running_reports.erase(old_id);
      state_->SetTombstone(old_id, "replaced", false, old_key);
    }
    if (state_->replaced.size() > ModAttachmentState::kMaxReplaced) state_->PruneReplaced();
  }
  writer_.Save();
  writer_.Pulse();
  return std::nullopt;
}

asio::awaitable<SteeringAttachReply> ModAttachments::AttachAsync(std::string session_id, std::string process_key,
                                                                 std::optional<std::string> replaces_agent_id,
                                                                 CancelToken cancel) {
  const Clock::SteadyTime start = clock_.SteadyNow();
  if (!Accepting()) co_return SteeringAttachReply::Refusal("steering_off", false);
  const std::optional<std::string> canonical = SessionIds::Canonical(session_id);
  if (!canonical) co_return SteeringAttachReply::Refusal("refused", false);
  if (IsHosted(*canonical, ModAgentIds::PidOf(process_key))) co_return SteeringAttachReply::Refusal("hosted", false);
  const std::string agent_id = ModAgentIds::AgentIdFor(*canonical);
  if (auto barred = state_->Barred(agent_id, *canonical, process_key, replaces_agent_id)) {
    co_return SteeringAttachReply::Refusal(*barred, false);
  }

  Result<KeyedAsyncGate::Releaser> entered = co_await agent_gate_.EnterAsync(agent_id, cancel);
  if (!entered) co_return SteeringAttachReply::Refusal("cancelled", true);
  KeyedAsyncGate::Releaser held = std::move(*entered);

  if (!hub_->Ready()) co_return SteeringAttachReply::Refusal("unreachable", true);
  std::optional<std::optional<bool>> steers =
      co_await mod_steering::WithinAsync(tasks_, executor_, clock_, "steering answer", registration_.SteersAsync(), kAnswerWait);
  if (!steers || !*steers) co_return SteeringAttachReply::Refusal("unreachable", true);
  if (!**steers) {
    logger_.Log(kLogAttachRefused, agent_id, "steering_unsupported");
    co_return SteeringAttachReply::Refusal("steering_unsupported", true);
  }

  std::optional<Result<AgentRegisteredResponse>> registered = co_await mod_steering::WithinAsync(
      tasks_, executor_, clock_, "attached agent registration",
      hub_->AttachedAgentRegisteredAsync(agent_id, session_id, process_key, replaces_agent_id), kRegistrationWait);
  if (!registered || !*registered) {
    const std::string why = registered ? (*registered).error().message
                                       : "no answer within " + std::to_string(kRegistrationWait.count()) + "s";
    logger_.Log(ModServerRegistration::kLogRegistrationFailed, agent_id, why);
    co_return SteeringAttachReply::Refusal("unreachable", true);
  }
  const AgentRegisteredResponse& answer = **registered;
  if (!answer.registered) {
    auto [reason, retry] = state_->RefusalOf(answer.refused_reason, agent_id, process_key, replaces_agent_id);
    logger_.Log(kLogAttachRefused, agent_id, reason);
    co_return SteeringAttachReply::Refusal(reason, retry);
  }

  const auto now = clock_.UtcNow();
  ModAttachmentRecord record{
      .agent_id = agent_id,
      .session_id = session_id,
      .process_key = process_key,
      .replaces_agent_id = replaces_agent_id,
      .attached_at = json::DateTimeOffset::FromUnixNanos(
          std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count())};
  if (std::optional<std::string> refused = Admit(record)) {
    // The registration just made is withdrawn.
    co_await registration_.UnregisterAsync(agent_id);
    co_return SteeringAttachReply::Refusal(*refused, false);
  }

  const auto left = kAttachBudget - (clock_.SteadyNow() - start);
  co_await registration_.ReportRunningAsync(record, std::min<std::chrono::nanoseconds>(left, kRunningReportCap));
  logger_.Log(kLogAttached, agent_id, replaces_agent_id.value_or(""));
  co_return SteeringAttachReply::Attached(agent_id, kPollInterval);
}

// ---- ends ----

void ModAttachments::UnregisterEnded(const std::vector<std::string>& agent_ids) {
  writer_.Save();
  writer_.Pulse();
  for (const std::string& id : agent_ids) tasks_.Spawn("steering unregistration", registration_.SendPendingUnregistrationAsync(id));
}

std::vector<std::string> ModAttachments::Ids() {
  std::vector<std::string> ids;
  ids.reserve(state_->runtimes.size());
  for (const auto& [id, runtime] : state_->runtimes) ids.push_back(id);
  return ids;
}

std::optional<bool> ModAttachments::Stop(const std::string& agent_id) {
  auto found = state_->runtimes.find(agent_id);
  if (found == state_->runtimes.end()) return std::nullopt;
  const ModAttachmentRecord& record = found->second->Attachment();
  state_->stopped.push_back({SessionIds::Canonical(record.session_id).value_or(record.session_id), record.process_key});
  while (state_->stopped.size() > ModAttachmentState::kMaxStopped) state_->stopped.pop_front();
  state_->EndHere(agent_id, "stopped");
  UnregisterEnded({agent_id});
  logger_.Log(kLogStopped, agent_id);
  return true;
}

void ModAttachments::EndAll() {
  std::vector<std::string> ended;
  for (const auto& [id, runtime] : state_->runtimes) ended.push_back(id);
  for (const std::string& id : ended) state_->EndHere(id, "steering_off");
  if (!ended.empty()) UnregisterEnded(ended);
}

asio::awaitable<bool> ModAttachments::EndAsync(std::string agent_id, std::string reason, bool retry,
                                               Predicate condition, OnEnd before) {
  Result<KeyedAsyncGate::Releaser> entered = co_await agent_gate_.EnterAsync(agent_id, tasks_.Token());
  if (!entered) co_return false;
  KeyedAsyncGate::Releaser held = std::move(*entered);
  auto found = state_->runtimes.find(agent_id);
  if (found == state_->runtimes.end() || (condition && !condition(*found->second))) co_return false;
  ModAttachmentState::Runtime runtime = found->second;
  state_->Forget(agent_id, reason, retry);
  if (before) before(*runtime);
  writer_.Save();
  writer_.Pulse();
  co_await queue_.FlushAsync(false);
  co_await registration_.UnregisterAsync(agent_id);
  co_return true;
}

asio::awaitable<void> ModAttachments::DetachAsync(std::string agent_id, std::optional<std::string> process_key) {
  const bool ended = co_await EndAsync(
      agent_id, "detached", false,
      [&](const ModAttachedAgentRuntime& runtime) {
        return !process_key || runtime.Attachment().process_key == *process_key;
      },
      [this](const ModAttachedAgentRuntime& runtime) { state_->ForgetProcess(runtime.Attachment().process_key, queue_); });
  if (ended) logger_.Log(kLogDetached, agent_id);
}

asio::awaitable<void> ModAttachments::LapseAsync() {
  const Clock::SteadyTime now = clock_.SteadyNow();
  std::vector<std::string> silent;
  for (const auto& [id, runtime] : state_->runtimes) {
    if (now - runtime->LastRequest() > kLapseAfter) silent.push_back(id);
  }
  std::vector<asio::awaitable<bool>> ends;
  for (const std::string& id : silent) {
    ends.push_back(EndAsync(
        id, "lapsed", true,
        [this](const ModAttachedAgentRuntime& runtime) { return clock_.SteadyNow() - runtime.LastRequest() > kLapseAfter; },
        [this](const ModAttachedAgentRuntime& runtime) { handovers_.QueueUnconfirmed(runtime.Attachment().process_key); }));
  }
  std::vector<bool> ended = co_await AwaitAll(std::move(ends));
  for (size_t i = 0; i < ended.size(); ++i) {
    if (ended[i]) logger_.Log(kLogLapsed, silent[i], kLapseAfter.count());
  }
}

// ---- registration with the server ----

asio::awaitable<void> ModAttachments::SweepAsync() {
  if (!sweep_ || sweep_->IsDone()) {
    Completion<Done> sweep(executor_);
    sweep_.emplace(sweep);
    tasks_.Spawn("steering sweep", [](std::shared_ptr<ModAttachments> self, Completion<Done> done) -> asio::awaitable<void> {
      co_await self->SweepOnceAsync();
      done.TrySet(Done{});
    }(shared_from_this(), sweep));
  }
  Completion<Done> running = *sweep_;
  co_await running.Wait(tasks_.Token());
}

asio::awaitable<void> ModAttachments::SweepOnceAsync() {
  try {
    co_await LapseAsync();
    if (!hub_->Ready()) co_return;
    co_await registration_.CatchUpAsync();
    co_await queue_.FlushAsync(true);
  } catch (const std::exception&) {
    logger_.Log(kLogSweepFailed);
  }
}

// ---- inputs, polls and reports ----

namespace {

std::vector<LiveAttachedSession> LiveSessionsOf(const ModAttachmentState& state) {
  std::vector<LiveAttachedSession> sessions;
  for (const ModAttachmentRecord& record : state.Live()) sessions.push_back({record.agent_id, record.attached_at});
  return sessions;
}

}  // namespace

std::vector<LiveAttachedSession> ModAttachments::LiveSessions() const { return LiveSessionsOf(*state_); }

std::vector<LiveAttachedSession> ModLiveAttachments::LiveSessions() const { return LiveSessionsOf(*state_); }

// ---- the report queue's owner ----

void ModAttachments::ForgetHandover(const json::Guid& dispatch_id) { state_->handed_over.erase(dispatch_id.ToString()); }

}  // namespace drav
