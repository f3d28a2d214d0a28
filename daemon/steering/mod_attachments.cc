#include "daemon/steering/mod_attachments.h"

#include <algorithm>
#include <utility>

#include "core/async/await_all.h"
#include "core/async/thread_pool.h"
#include "core/recording/session_ids.h"
#include "daemon/steering/mod_agent_ids.h"

namespace drav {
namespace {

namespace asio = boost::asio;
using std::chrono::milliseconds;

// A task's value as a completion keeps it: boxed, so that a Result value
// is never taken for the completion's own error.
template <typename T>
struct Boxed {
  Boxed(std::in_place_t, T held) : value(std::move(held)) {}
  T value;
};

template <typename T>
asio::awaitable<void> FillCompletion(asio::awaitable<T> task, Completion<Boxed<T>> done) {
  done.TrySet(Boxed<T>(std::in_place, co_await std::move(task)));
}

asio::awaitable<Done> AsDone(asio::awaitable<void> task) {
  co_await std::move(task);
  co_return Done{};
}

milliseconds Millis(std::chrono::nanoseconds span) { return std::chrono::duration_cast<milliseconds>(span); }

}  // namespace

// Runs `task` in the registry's scope and waits for it at most `limit`: the
// task runs on to its end after the wait gives up.
template <typename T>
static asio::awaitable<std::optional<T>> WithinAsync(TaskScope& tasks, const asio::any_io_executor& executor,
                                                     const Clock& clock, std::string name, asio::awaitable<T> task,
                                                     std::chrono::nanoseconds limit) {
  if (limit <= std::chrono::nanoseconds::zero()) co_return std::nullopt;
  Completion<Boxed<T>> done(executor);
  tasks.Spawn(std::move(name), FillCompletion(std::move(task), done));
  TimeLimit bound = co_await TimeLimit::Start(clock, limit, tasks.Token());
  Result<Boxed<T>> answer = co_await done.Wait(bound.Token());
  if (!answer) co_return std::nullopt;
  co_return std::move(answer->value);
}

ModAttachments::ModAttachments(asio::any_io_executor executor, std::shared_ptr<IAttachedAgentHub> hub,
                               std::shared_ptr<const IHostedSessionCheck> hosted, ModAttachmentStore store, const LaunchConsentStore& consent, const Clock& clock,
                               std::shared_ptr<DaemonStatusNotifier> status, Logger logger)
    : executor_(executor),
      hub_(std::move(hub)),
      hosted_(std::move(hosted)),
      store_(std::move(store)),
      consent_(consent),
      clock_(clock),
      status_(std::move(status)),
      logger_(std::move(logger)),
      queue_(*hub_, *this, logger_),
      tasks_(executor) {
  // Attachments are offered: the daemon advertises "steering/1".
  hub_->SetSteeringAllowed(true);
  try {
    Restore(store_.Load());
  } catch (const std::exception&) {
    logger_.Log(kLogRestoreFailed);
    Clear();
  }
}

ModAttachments::~ModAttachments() = default;

void ModAttachments::Start() {
  hub_->Observe(std::weak_ptr<IHubLinkObserver>(shared_from_this()));
  tasks_.Spawn("steering sweep timer", SweepLoopAsync());
}

void ModAttachments::ConnectionLost() { DropAllHeld(); }

void ModAttachments::Registered() {
  const std::shared_ptr<ModAttachments> self = shared_from_this();
  if (Accepting()) {
    tasks_.Spawn("steering probe", [](std::shared_ptr<ModAttachments> owner) -> asio::awaitable<void> {
      co_await owner->SteersAsync();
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

bool ModAttachments::CarriesOnBack(const std::string& process_key,
                                   const std::optional<std::string>& replaces_agent_id) const {
  if (!replaces_agent_id) return false;
  auto found = runtimes_.find(*replaces_agent_id);
  return found != runtimes_.end() && found->second->Attachment().process_key == process_key;
}

std::optional<std::string> ModAttachments::Barred(const std::string& agent_id, const std::string& canonical_session,
                                                  const std::string& process_key,
                                                  const std::optional<std::string>& replaces_agent_id) const {
  for (const ModStoppedPair& pair : stopped_) {
    if (pair.session_id == canonical_session && pair.process_key == process_key) return "stopped";
  }
  auto replaced = replaced_.find(agent_id);
  if (replaced != replaced_.end() && replaced->second == process_key && !CarriesOnBack(process_key, replaces_agent_id)) {
    return "replaced";
  }
  return std::nullopt;
}

std::pair<std::string, bool> ModAttachments::RefusalOf(const std::optional<std::string>& server_reason,
                                                       const std::string& agent_id, const std::string& process_key,
                                                       const std::optional<std::string>& replaces_agent_id) const {
  if (!server_reason) return {"refused", false};
  if (*server_reason == "session_attached") {
    const bool superseded = replaced_.contains(agent_id) && !CarriesOnBack(process_key, replaces_agent_id);
    return {*server_reason, !superseded};
  }
  if (*server_reason == "session_not_owned" || *server_reason == "connection_vanished" ||
      *server_reason == "not_a_daemon") {
    return {*server_reason, true};
  }
  return {*server_reason, false};
}

std::optional<std::string> ModAttachments::Admit(const ModAttachmentRecord& record) {
  const std::string canonical = SessionIds::Canonical(record.session_id).value_or(record.session_id);
  if (IsHosted(canonical, ModAgentIds::PidOf(record.process_key))) return "hosted";
  if (!Accepting()) return "steering_off";
  if (auto barred = Barred(record.agent_id, canonical, record.process_key, record.replaces_agent_id)) return barred;

  const std::string& id = record.agent_id;
  auto live = runtimes_.find(id);
  if (live != runtimes_.end() && live->second->Attachment().process_key == record.process_key) {
    live->second->Reattach(record);
  } else {
    if (live != runtimes_.end()) live->second->DropHeld();
    runtimes_[id] = std::make_shared<ModAttachedAgentRuntime>(record, hub_, clock_);
  }
  unregistered_.erase(id);
  pending_unregistrations_.erase(id);
  if (tombstones_.erase(id) > 0) std::erase(tombstone_order_, id);
  replaced_.erase(id);

  if (record.replaces_agent_id && *record.replaces_agent_id != id) {
    const std::string& old_id = *record.replaces_agent_id;
    replaced_[old_id] = record.process_key;
    carried_from_[id] = old_id;
    if (auto old = runtimes_.find(old_id); old != runtimes_.end()) {
      const std::string old_key = old->second->Attachment().process_key;
      old->second->DropHeld();
      runtimes_.erase(old);
      unregistered_.erase(old_id);
      running_reports_.erase(old_id);
      SetTombstone(old_id, "replaced", false, old_key);
    }
    if (replaced_.size() > kMaxReplaced) PruneReplaced();
  }
  Save();
  Pulse();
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
  if (auto barred = Barred(agent_id, *canonical, process_key, replaces_agent_id)) {
    co_return SteeringAttachReply::Refusal(*barred, false);
  }

  Result<KeyedAsyncGate::Releaser> entered = co_await agent_gate_.EnterAsync(agent_id, cancel);
  if (!entered) co_return SteeringAttachReply::Refusal("cancelled", true);
  KeyedAsyncGate::Releaser held = std::move(*entered);

  if (!hub_->Ready()) co_return SteeringAttachReply::Refusal("unreachable", true);
  std::optional<std::optional<bool>> steers =
      co_await WithinAsync(tasks_, executor_, clock_, "steering answer", SteersAsync(), kAnswerWait);
  if (!steers || !*steers) co_return SteeringAttachReply::Refusal("unreachable", true);
  if (!**steers) co_return SteeringAttachReply::Refusal("steering_unsupported", true);

  std::optional<Result<AgentRegisteredResponse>> registered = co_await WithinAsync(
      tasks_, executor_, clock_, "attached agent registration",
      hub_->AttachedAgentRegisteredAsync(agent_id, session_id, process_key, replaces_agent_id), kRegistrationWait);
  if (!registered || !*registered) {
    const std::string why = registered ? (*registered).error().message
                                       : "no answer within " + std::to_string(kRegistrationWait.count()) + "s";
    logger_.Log(kLogRegistrationFailed, agent_id, why);
    co_return SteeringAttachReply::Refusal("unreachable", true);
  }
  const AgentRegisteredResponse& answer = **registered;
  if (!answer.registered) {
    auto [reason, retry] = RefusalOf(answer.refused_reason, agent_id, process_key, replaces_agent_id);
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
    co_await UnregisterAsync(agent_id);
    co_return SteeringAttachReply::Refusal(*refused, false);
  }

  const auto left = kAttachBudget - (clock_.SteadyNow() - start);
  co_await ReportRunningAsync(record, std::min<std::chrono::nanoseconds>(left, kRunningReportCap));
  logger_.Log(kLogAttached, agent_id, replaces_agent_id.value_or(""));
  co_return SteeringAttachReply::Attached(agent_id, kPollInterval);
}

// ---- ends ----

void ModAttachments::SetTombstone(const std::string& agent_id, std::string reason, bool retry,
                                  std::string process_key) {
  if (!tombstones_.contains(agent_id)) tombstone_order_.push_back(agent_id);
  tombstones_[agent_id] = Tombstone{std::move(reason), retry, std::move(process_key)};
  while (tombstones_.size() > kMaxTombstones) {
    tombstones_.erase(tombstone_order_.front());
    tombstone_order_.pop_front();
  }
}

void ModAttachments::Forget(const std::string& agent_id, const std::string& reason, bool retry) {
  auto found = runtimes_.find(agent_id);
  if (found == runtimes_.end()) return;
  Runtime runtime = found->second;
  runtimes_.erase(found);
  unregistered_.erase(agent_id);
  running_reports_.erase(agent_id);
  runtime->DropHeld();
  SetTombstone(agent_id, reason, retry, runtime->Attachment().process_key);
}

void ModAttachments::EndHere(const std::string& agent_id, const std::string& reason) {
  Forget(agent_id, reason, false);
  pending_unregistrations_.insert(agent_id);
}

void ModAttachments::PruneReplaced() {
  std::set<std::string> live_keys;
  for (const auto& [id, runtime] : runtimes_) live_keys.insert(runtime->Attachment().process_key);
  std::erase_if(replaced_, [&](const auto& entry) { return !live_keys.contains(entry.second); });
  PruneCarriedFrom();
}

void ModAttachments::PruneCarriedFrom() {
  std::erase_if(carried_from_, [&](const auto& entry) {
    return !runtimes_.contains(entry.first) && !replaced_.contains(entry.first);
  });
}

void ModAttachments::ForgetProcess(const std::string& process_key) {
  std::erase_if(handed_over_, [&](const auto& entry) {
    return entry.second.process_key == process_key && !queue_.Holds(*json::Guid::Parse(entry.first));
  });
  std::erase_if(replaced_, [&](const auto& entry) { return entry.second == process_key; });
  PruneCarriedFrom();
}

void ModAttachments::Pulse() {
  if (status_) status_->Pulse();
}

void ModAttachments::UnregisterEnded(const std::vector<std::string>& agent_ids) {
  Save();
  Pulse();
  for (const std::string& id : agent_ids) tasks_.Spawn("steering unregistration", SendPendingUnregistrationAsync(id));
}

std::vector<std::string> ModAttachments::Ids() {
  std::vector<std::string> ids;
  ids.reserve(runtimes_.size());
  for (const auto& [id, runtime] : runtimes_) ids.push_back(id);
  return ids;
}

std::optional<bool> ModAttachments::Stop(const std::string& agent_id) {
  auto found = runtimes_.find(agent_id);
  if (found == runtimes_.end()) return std::nullopt;
  const ModAttachmentRecord& record = found->second->Attachment();
  stopped_.push_back({SessionIds::Canonical(record.session_id).value_or(record.session_id), record.process_key});
  while (stopped_.size() > kMaxStopped) stopped_.pop_front();
  EndHere(agent_id, "stopped");
  UnregisterEnded({agent_id});
  logger_.Log(kLogStopped, agent_id);
  return true;
}

void ModAttachments::EndAll() {
  std::vector<std::string> ended;
  for (const auto& [id, runtime] : runtimes_) ended.push_back(id);
  for (const std::string& id : ended) EndHere(id, "steering_off");
  if (!ended.empty()) UnregisterEnded(ended);
}

asio::awaitable<bool> ModAttachments::EndAsync(std::string agent_id, std::string reason, bool retry,
                                               Predicate condition, OnEnd before) {
  Result<KeyedAsyncGate::Releaser> entered = co_await agent_gate_.EnterAsync(agent_id, tasks_.Token());
  if (!entered) co_return false;
  KeyedAsyncGate::Releaser held = std::move(*entered);
  auto found = runtimes_.find(agent_id);
  if (found == runtimes_.end() || (condition && !condition(*found->second))) co_return false;
  Runtime runtime = found->second;
  Forget(agent_id, reason, retry);
  if (before) before(*runtime);
  Save();
  Pulse();
  co_await queue_.FlushAsync(false);
  co_await UnregisterAsync(agent_id);
  co_return true;
}

asio::awaitable<void> ModAttachments::DetachAsync(std::string agent_id, std::optional<std::string> process_key) {
  const bool ended = co_await EndAsync(
      agent_id, "detached", false,
      [&](const ModAttachedAgentRuntime& runtime) {
        return !process_key || runtime.Attachment().process_key == *process_key;
      },
      [this](const ModAttachedAgentRuntime& runtime) { ForgetProcess(runtime.Attachment().process_key); });
  if (ended) logger_.Log(kLogDetached, agent_id);
}

asio::awaitable<void> ModAttachments::LapseAsync() {
  const Clock::SteadyTime now = clock_.SteadyNow();
  std::vector<std::string> silent;
  for (const auto& [id, runtime] : runtimes_) {
    if (now - runtime->LastRequest() > kLapseAfter) silent.push_back(id);
  }
  std::vector<asio::awaitable<bool>> ends;
  for (const std::string& id : silent) {
    ends.push_back(EndAsync(
        id, "lapsed", true,
        [this](const ModAttachedAgentRuntime& runtime) { return clock_.SteadyNow() - runtime.LastRequest() > kLapseAfter; },
        [this](const ModAttachedAgentRuntime& runtime) { QueueUnconfirmed(runtime.Attachment().process_key); }));
  }
  std::vector<bool> ended = co_await AwaitAll(std::move(ends));
  for (size_t i = 0; i < ended.size(); ++i) {
    if (ended[i]) logger_.Log(kLogLapsed, silent[i], kLapseAfter.count());
  }
}

// ---- registration with the server ----

asio::awaitable<std::optional<bool>> ModAttachments::SteersAsync() {
  const std::optional<std::string> connection = hub_->CurrentConnectionId();
  if (!connection) co_return std::nullopt;
  if (steers_ && steers_->first == *connection) co_return steers_->second;
  if (probe_ && probe_->first == *connection) {
    // A probe for this connection runs: its answer is this caller's too.
    Completion<std::optional<bool>> running = probe_->second;
    Result<std::optional<bool>> answer = co_await running.Wait();
    co_return answer ? *answer : std::nullopt;
  }
  Completion<std::optional<bool>> probe(executor_);
  probe_.emplace(*connection, probe);
  co_await ProbeAsync(*connection, probe);
  co_return probe.Peek() && *probe.Peek() ? **probe.Peek() : std::nullopt;
}

asio::awaitable<void> ModAttachments::ProbeAsync(std::string connection_id, Completion<std::optional<bool>> probe) {
  const std::optional<bool> answer = co_await hub_->ServerSteersAsync();
  // A late answer for a connection that is gone is not kept.
  if (answer && hub_->CurrentConnectionId() == connection_id) steers_.emplace(connection_id, *answer);
  if (probe_ && probe_->second.SameAs(probe)) probe_.reset();
  if (answer == false) logger_.Log(kLogSteeringUnsupported);
  probe.TrySet(answer);
}

void ModAttachments::DropAllHeld() {
  for (const auto& [id, runtime] : runtimes_) runtime->DropHeld();
  steers_.reset();
}

asio::awaitable<void> ModAttachments::RegisterAllAsync(std::vector<std::string> agent_ids) {
  const std::optional<bool> steers = co_await SteersAsync();
  if (!steers) {
    for (const std::string& id : agent_ids) {
      if (runtimes_.contains(id)) unregistered_.insert(id);
    }
    co_return;
  }
  if (!*steers) {
    bool ended = false;
    for (const std::string& id : agent_ids) {
      if (!runtimes_.contains(id)) continue;
      Forget(id, "steering_unsupported", true);
      ended = true;
    }
    if (ended) {
      Save();
      Pulse();
    }
    co_return;
  }
  std::vector<asio::awaitable<Done>> registrations;
  for (const std::string& id : agent_ids) registrations.push_back(AsDone(RegisterAsync(id)));
  co_await AwaitAll(std::move(registrations));
}

asio::awaitable<void> ModAttachments::RegisterAsync(std::string agent_id) {
  Result<KeyedAsyncGate::Releaser> entered = co_await agent_gate_.EnterAsync(agent_id, tasks_.Token());
  if (!entered) co_return;
  KeyedAsyncGate::Releaser held = std::move(*entered);
  auto found = runtimes_.find(agent_id);
  if (found == runtimes_.end()) co_return;
  const ModAttachmentRecord record = found->second->Attachment();
  std::optional<Result<AgentRegisteredResponse>> registered = co_await WithinAsync(
      tasks_, executor_, clock_, "attached agent registration",
      hub_->AttachedAgentRegisteredAsync(record.agent_id, record.session_id, record.process_key,
                                         record.replaces_agent_id),
      kRegistrationWait);
  if (!registered || !*registered) {
    if (runtimes_.contains(agent_id)) unregistered_.insert(agent_id);
    const std::string why = registered ? (*registered).error().message
                                       : "no answer within " + std::to_string(kRegistrationWait.count()) + "s";
    logger_.Log(kLogRegistrationFailed, agent_id, why);
    co_return;
  }
  const AgentRegisteredResponse& answer = **registered;
  if (answer.registered) {
    unregistered_.erase(agent_id);
    co_await ReportRunningAsync(record, kRunningReportCap);
    co_return;
  }
  auto [reason, retry] = RefusalOf(answer.refused_reason, agent_id, record.process_key, record.replaces_agent_id);
  auto still = runtimes_.find(agent_id);
  if (still == runtimes_.end() || !(still->second->Attachment() == record)) co_return;
  Forget(agent_id, reason, retry);
  logger_.Log(kLogReRegistrationRefused, agent_id, reason);
  Save();
  Pulse();
}

asio::awaitable<Result<void>> ModAttachments::ReRegisterAsync() {
  std::vector<std::string> ids;
  for (const auto& [id, runtime] : runtimes_) ids.push_back(id);
  if (ids.empty()) co_return Result<void>();
  const size_t count = ids.size();
  std::optional<Done> done = co_await WithinAsync(tasks_, executor_, clock_, "attached agents' registration",
                                                  AsDone(RegisterAllAsync(std::move(ids))), kRegistrationWait);
  if (!done) logger_.Log(kLogReRegistrationSlow, count, kRegistrationWait.count());
  co_return Result<void>();
}

asio::awaitable<void> ModAttachments::ReportRunningAsync(ModAttachmentRecord record, std::chrono::nanoseconds wait) {
  auto found = runtimes_.find(record.agent_id);
  if (found == runtimes_.end() || !(found->second->Attachment() == record)) {
    running_reports_.erase(record.agent_id);
    co_return;
  }
  auto token = std::make_shared<int>(0);
  running_reports_[record.agent_id] = token;
  co_await SendRunningAsync(std::move(record), wait, std::move(token));
}

asio::awaitable<void> ModAttachments::SendRunningAsync(ModAttachmentRecord record, std::chrono::nanoseconds wait,
                                                       std::shared_ptr<int> token) {
  if (wait <= std::chrono::nanoseconds::zero()) co_return;
  const std::string agent_id = record.agent_id;
  // The call clears its own pending report when it succeeds, even after the
  // wait for it gave up; a newer report's token is left alone.
  auto send = [](std::shared_ptr<ModAttachments> self, ModAttachmentRecord record,
                 std::shared_ptr<int> token) -> asio::awaitable<Result<void>> {
    Result<void> sent = co_await self->hub_->AgentStatusChangedAsync(record.agent_id, "Running", record.session_id);
    if (sent) {
      auto pending = self->running_reports_.find(record.agent_id);
      if (pending != self->running_reports_.end() && pending->second == token) self->running_reports_.erase(pending);
    }
    co_return sent;
  };
  std::optional<Result<void>> sent = co_await WithinAsync(tasks_, executor_, clock_, "attached agent running report",
                                                          send(shared_from_this(), std::move(record), token), wait);
  if (!sent) {
    logger_.Log(kLogRunningReportFailed, agent_id, "no answer within " + std::to_string(Millis(wait).count()) + "ms");
  } else if (!*sent) {
    logger_.Log(kLogRunningReportFailed, agent_id, (*sent).error().message);
  }
}

asio::awaitable<void> ModAttachments::ReportPendingAsync(std::vector<std::string> agent_ids) {
  std::vector<asio::awaitable<Done>> reports;
  for (const std::string& id : agent_ids) {
    reports.push_back(AsDone([](std::shared_ptr<ModAttachments> self, std::string id) -> asio::awaitable<void> {
      Result<KeyedAsyncGate::Releaser> entered = co_await self->agent_gate_.EnterAsync(id, self->tasks_.Token());
      if (!entered) co_return;
      KeyedAsyncGate::Releaser held = std::move(*entered);
      auto pending = self->running_reports_.find(id);
      auto runtime = self->runtimes_.find(id);
      if (pending == self->running_reports_.end() || self->unregistered_.contains(id) ||
          runtime == self->runtimes_.end()) {
        co_return;
      }
      co_await self->SendRunningAsync(runtime->second->Attachment(), kRunningReportCap, pending->second);
    }(shared_from_this(), id)));
  }
  co_await AwaitAll(std::move(reports));
}

asio::awaitable<void> ModAttachments::UnregisterAsync(std::string agent_id) {
  if (!hub_->Ready()) {
    pending_unregistrations_.insert(agent_id);
    co_return;
  }
  std::optional<Result<void>> sent = co_await WithinAsync(tasks_, executor_, clock_, "attached agent unregistration",
                                                          hub_->AgentUnregisteredAsync(agent_id), kRegistrationWait);
  if (sent && *sent) {
    pending_unregistrations_.erase(agent_id);
    co_return;
  }
  const std::string why =
      sent ? (*sent).error().message : "no answer within " + std::to_string(kRegistrationWait.count()) + "s";
  logger_.Log(kLogUnregisterFailed, agent_id, why);
  pending_unregistrations_.insert(agent_id);
}

asio::awaitable<void> ModAttachments::SendPendingUnregistrationsAsync() {
  const std::vector<std::string> pending(pending_unregistrations_.begin(), pending_unregistrations_.end());
  for (const std::string& id : pending) co_await SendPendingUnregistrationAsync(id);
}

asio::awaitable<void> ModAttachments::SendPendingUnregistrationAsync(std::string agent_id) {
  Result<KeyedAsyncGate::Releaser> entered = co_await agent_gate_.EnterAsync(agent_id, tasks_.Token());
  if (!entered) co_return;
  KeyedAsyncGate::Releaser held = std::move(*entered);
  // An agent attached anew is not unregistered.
  if (runtimes_.contains(agent_id)) pending_unregistrations_.erase(agent_id);
  if (!pending_unregistrations_.contains(agent_id)) co_return;
  co_await queue_.FlushAsync(false);
  co_await UnregisterAsync(agent_id);
}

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
    std::erase_if(running_reports_, [&](const auto& entry) { return !runtimes_.contains(entry.first); });
    const std::vector<std::string> owed(unregistered_.begin(), unregistered_.end());
    std::vector<std::string> running;
    for (const auto& [id, token] : running_reports_) {
      if (!unregistered_.contains(id)) running.push_back(id);
    }
    if (!owed.empty()) co_await RegisterAllAsync(owed);
    co_await ReportPendingAsync(std::move(running));
    co_await SendPendingUnregistrationsAsync();
    co_await queue_.FlushAsync(true);
  } catch (const std::exception&) {
    logger_.Log(kLogSweepFailed);
  }
}

// ---- inputs, polls and reports ----

bool ModAttachments::TakeInput(const SendInputCommand& input) {
  auto found = runtimes_.find(input.agent_id);
  if (found == runtimes_.end()) return false;
  if (!input.dispatch_id) {
    logger_.Log(kLogUnnamedInput, input.agent_id);
    return true;
  }
  if (input.attachment_ids && !input.attachment_ids->empty()) {
    queue_.Enqueue({.kind = std::string(ModInputReport::kRejected),
                    .dispatch_id = *input.dispatch_id,
                    .agent_id = input.agent_id,
                    .reason = "attachments_unsupported"});
    Save();
    tasks_.Spawn("steering report flush", queue_.FlushAsync(false));
    return true;
  }
  found->second->HoldDispatched(input.text, *input.dispatch_id);
  return true;
}

SteeringNextReply ModAttachments::GoneReply(const std::string& agent_id, const std::string& process_key) const {
  auto tombstone = tombstones_.find(agent_id);
  if (tombstone != tombstones_.end() && tombstone->second.process_key == process_key) {
    return {.gone = tombstone->second.reason, .retry = tombstone->second.retry};
  }
  return {.gone = "lost", .retry = true};
}

void ModAttachments::NoteReported(const std::string& dispatch_id) {
  if (!reported_.insert(dispatch_id).second) return;
  reported_order_.push_back(dispatch_id);
  size_t looked = 0;
  const size_t entries = reported_order_.size();
  while (reported_.size() > kMaxReported && looked < entries) {
    std::string oldest = std::move(reported_order_.front());
    reported_order_.pop_front();
    ++looked;
    if (handed_over_.contains(oldest)) {
      reported_order_.push_back(std::move(oldest));
    } else {
      reported_.erase(oldest);
    }
  }
}

void ModAttachments::QueueUnconfirmed(const std::string& process_key) {
  for (const auto& [dispatch, handover] : handed_over_) {
    const json::Guid id = *json::Guid::Parse(dispatch);
    if (handover.process_key != process_key || queue_.Holds(id)) continue;
    queue_.Enqueue({.kind = std::string(ModInputReport::kUnconfirmed),
                    .dispatch_id = id,
                    .agent_id = handover.agent_id,
                    .reason = "attachment_lapsed"});
  }
}

void ModAttachments::RejectUnheld(const std::string& process_key) {
  bool queued = false;
  const std::map<std::string, ModHandover> handed = handed_over_;
  for (const auto& [dispatch, handover] : handed) {
    const json::Guid id = *json::Guid::Parse(dispatch);
    if (handover.process_key != process_key || handover_writes_.contains(dispatch) || reported_.contains(dispatch) ||
        queue_.Holds(id)) {
      continue;
    }
    queue_.Enqueue({.kind = std::string(ModInputReport::kRejected),
                    .dispatch_id = id,
                    .agent_id = handover.agent_id,
                    .reason = "not_held_by_mod"});
    logger_.Log(kLogUnheldDispatchRejected, dispatch, handover.agent_id);
    queued = true;
  }
  if (queued) {
    Save();
    tasks_.Spawn("steering report flush", queue_.FlushAsync(false));
  }
}

asio::awaitable<std::optional<SteeringNextReply>> ModAttachments::NextAsync(std::string agent_id,
                                                                           std::string process_key, bool idle,
                                                                           std::optional<std::string> outstanding) {
  auto found = runtimes_.find(agent_id);
  if (found == runtimes_.end() || found->second->Attachment().process_key != process_key) {
    co_return GoneReply(agent_id, process_key);
  }
  Runtime runtime = found->second;
  runtime->Touch();
  if (!idle || outstanding) co_return std::nullopt;
  RejectUnheld(process_key);
  if (!runtime->TryBeginPoll()) co_return std::nullopt;
  struct EndPoll {
    Runtime runtime;
    ~EndPoll() { runtime->EndPoll(); }
  } end_poll{runtime};

  const Clock::SteadyTime deadline = clock_.SteadyNow() + kNextBudget;
  size_t count = runtime->HeldCount();
  while (count >= 1) {
    const auto left = deadline - clock_.SteadyNow();
    if (!hub_->Ready() || left <= std::chrono::nanoseconds::zero()) co_return std::nullopt;
    std::optional<ModAttachedAgentRuntime::HeldInput> held = runtime->OldestHeld(hub_->CurrentConnectionId());
    if (!held) co_return std::nullopt;
    std::optional<std::optional<ConfirmInputHandoverResponse>> answered = co_await WithinAsync(
        tasks_, executor_, clock_, "input hand-over question",
        hub_->ConfirmInputHandoverAsync(agent_id, held->dispatch_id, Millis(left)), left);
    if (!answered || !*answered) co_return std::nullopt;
    const ConfirmInputHandoverResponse& answer = **answered;
    const std::string dispatch = held->dispatch_id.ToString();
    if (answer.HandedOver()) {
      runtime->RemoveHeld(held->dispatch_id);
      auto current = runtimes_.find(agent_id);
      if (current != runtimes_.end() && current->second == runtime) {
        handed_over_[dispatch] = ModHandover{agent_id, runtime->Attachment().process_key};
        handover_writes_.insert(dispatch);
        Save();
        co_return SteeringNextReply{.dispatch_id = dispatch, .text = held->text};
      }
      queue_.Enqueue({.kind = std::string(ModInputReport::kRejected),
                      .dispatch_id = held->dispatch_id,
                      .agent_id = agent_id,
                      .reason = "attachment_ended"});
      Save();
      tasks_.Spawn("steering report flush", queue_.FlushAsync(false));
      co_return GoneReply(agent_id, process_key);
    }
    if (answer.Drop()) {
      runtime->RemoveHeld(held->dispatch_id);
      --count;
      continue;
    }
    if (answer.Hold() && answer.blocking_dispatch_id) {
      if (queue_.Holds(*answer.blocking_dispatch_id)) {
        tasks_.Spawn("steering report flush", queue_.FlushAsync(false));
      } else if (!Reported(*answer.blocking_dispatch_id)) {
        co_await RejectLostAsync(runtime, *answer.blocking_dispatch_id, deadline);
      }
    }
    co_return std::nullopt;
  }
  co_return std::nullopt;
}

asio::awaitable<void> ModAttachments::RejectLostAsync(Runtime runtime, json::Guid dispatch_id,
                                                      Clock::SteadyTime deadline) {
  const std::string dispatch = dispatch_id.ToString();
  std::vector<std::string> candidates;
  if (auto handover = handed_over_.find(dispatch); handover != handed_over_.end()) {
    candidates.push_back(handover->second.agent_id);
  } else {
    const ModAttachmentRecord& record = runtime->Attachment();
    candidates.push_back(record.agent_id);
    if (record.replaces_agent_id && *record.replaces_agent_id != record.agent_id) {
      candidates.push_back(*record.replaces_agent_id);
    }
    while (candidates.size() < kMaxCarriedFrom) {
      auto from = carried_from_.find(candidates.back());
      if (from == carried_from_.end() ||
          std::find(candidates.begin(), candidates.end(), from->second) != candidates.end()) {
        break;
      }
      candidates.push_back(from->second);
    }
  }
  for (const std::string& candidate : candidates) {
    const auto left = deadline - clock_.SteadyNow();
    if (left <= std::chrono::nanoseconds::zero()) co_return;
    std::optional<AttachedReportAnswer> answer = co_await WithinAsync(
        tasks_, executor_, clock_, "lost dispatch report",
        hub_->ReportAttachedInputRejectedWithinAsync(dispatch_id, candidate, "not_held_by_mod", Millis(left)), left);
    if (!answer || *answer == AttachedReportAnswer::kNoAnswer) co_return;
    if (*answer == AttachedReportAnswer::kAccepted) {
      logger_.Log(kLogLostDispatchRejected, dispatch, candidate);
      handed_over_.erase(dispatch);
      Save();
      co_return;
    }
  }
}

asio::awaitable<bool> ModAttachments::ReportAsync(const std::string& agent_id,
                                                  const std::optional<std::string>& process_key,
                                                  ModInputReport report) {
  if (process_key) {
    auto found = runtimes_.find(agent_id);
    if (found != runtimes_.end() && found->second->Attachment().process_key == *process_key) found->second->Touch();
  }
  const std::string dispatch = report.dispatch_id.ToString();
  auto handover = handed_over_.find(dispatch);
  report.agent_id = handover != handed_over_.end() ? handover->second.agent_id : agent_id;
  NoteReported(dispatch);
  queue_.Enqueue(std::move(report));
  Save();
  Completion<bool> saved = *last_save_;
  tasks_.Spawn("steering report flush", queue_.FlushAsync(false));
  Result<bool> written = co_await saved.Wait();
  co_return written && *written;
}

asio::awaitable<bool> ModAttachments::Link(std::string agent_id, std::optional<std::string> process_key,
                                           json::Guid dispatch_id, std::string session_id, json::Guid row_uuid) {
  co_return co_await ReportAsync(agent_id, process_key,
                                 {.kind = std::string(ModInputReport::kLink),
                                  .dispatch_id = dispatch_id,
                                  .session_id = std::move(session_id),
                                  .row_uuid = row_uuid});
}

asio::awaitable<bool> ModAttachments::Undelivered(std::string agent_id, std::optional<std::string> process_key,
                                                  json::Guid dispatch_id, bool rejected, std::string reason) {
  co_return co_await ReportAsync(
      agent_id, process_key,
      {.kind = std::string(rejected ? ModInputReport::kRejected : ModInputReport::kUnconfirmed),
       .dispatch_id = dispatch_id,
       .reason = std::move(reason)});
}

std::vector<ModAttachmentRecord> ModAttachments::Live() const {
  std::vector<ModAttachmentRecord> live;
  for (const auto& [id, runtime] : runtimes_) live.push_back(runtime->Attachment());
  std::sort(live.begin(), live.end(), [](const ModAttachmentRecord& a, const ModAttachmentRecord& b) {
    if (a.attached_at.utc_ticks != b.attached_at.utc_ticks) return a.attached_at.utc_ticks < b.attached_at.utc_ticks;
    return a.agent_id < b.agent_id;
  });
  return live;
}

std::vector<LiveAttachedSession> ModAttachments::LiveSessions() const {
  std::vector<LiveAttachedSession> sessions;
  for (const ModAttachmentRecord& record : Live()) sessions.push_back({record.agent_id, record.attached_at});
  return sessions;
}

// ---- the state file ----

ModAttachmentFile ModAttachments::Snapshot() const {
  ModAttachmentFile file;
  file.attachments = Live();
  for (const auto& [dispatch, handover] : handed_over_) file.handed_over.Set(dispatch, handover);
  file.reports = queue_.Snapshot();
  for (const auto& [id, key] : replaced_) file.replaced.Set(id, key);
  file.stopped.assign(stopped_.begin(), stopped_.end());
  for (const auto& [id, from] : carried_from_) file.carried_from.Set(id, from);
  file.reported.assign(reported_order_.begin(), reported_order_.end());
  return file;
}

void ModAttachments::Save() {
  // Superseded by a later snapshot before its turn, a snapshot is never
  // written: the later one carries everything it held.
  Completion<bool> done(executor_);
  if (!pending_write_) pending_write_.emplace();
  pending_write_->file = Snapshot();
  pending_write_->waiters.push_back(done);
  last_save_ = done;
  if (!writing_) {
    writing_ = true;
    tasks_.Spawn("steering state write", WriteLoopAsync());
  }
}

asio::awaitable<bool> ModAttachments::TrySaveAsync() {
  Save();
  Completion<bool> done = *last_save_;
  Result<bool> written = co_await done.Wait();
  co_return written && *written;
}

asio::awaitable<void> ModAttachments::WriteLoopAsync() {
  while (pending_write_) {
    PendingWrite write = std::move(*pending_write_);
    pending_write_.reset();
    const bool written = co_await RunOnPool(
        [&store = store_, file = std::move(write.file)] { return store.TrySave(file); });
    for (const Completion<bool>& waiter : write.waiters) waiter.TrySet(written);
  }
  writing_ = false;
}

void ModAttachments::Restore(const ModAttachmentFile& file) {
  if (Accepting()) {
    for (const ModAttachmentRecord& record : file.attachments) {
      runtimes_[record.agent_id] = std::make_shared<ModAttachedAgentRuntime>(record, hub_, clock_);
      unregistered_.insert(record.agent_id);
    }
  }
  for (const auto& [dispatch, handover] : file.handed_over) handed_over_[dispatch] = handover;
  for (const auto& [id, key] : file.replaced) replaced_[id] = key;
  for (const auto& [id, from] : file.carried_from) carried_from_[id] = from;
  for (const std::string& dispatch : file.reported) NoteReported(dispatch);
  for (const ModStoppedPair& pair : file.stopped) {
    stopped_.push_back(pair);
    if (stopped_.size() > kMaxStopped) stopped_.pop_front();
  }
  queue_.Restore(file.reports);
}

void ModAttachments::Clear() {
  runtimes_.clear();
  unregistered_.clear();
  running_reports_.clear();
  handed_over_.clear();
  handover_writes_.clear();
  replaced_.clear();
  carried_from_.clear();
  stopped_.clear();
  reported_.clear();
  reported_order_.clear();
}

}  // namespace drav
