#include "daemon/steering/mod_server_registration.h"

#include <algorithm>

#include "core/async/await_all.h"
#include "daemon/steering/mod_steering_waits.h"

namespace drav {

namespace asio = boost::asio;

ModServerRegistration::ModServerRegistration(asio::any_io_executor executor, Shared<IAttachedAgentHub> hub,
                                             const Clock& clock, std::shared_ptr<ModAttachmentState> state,
                                             KeyedAsyncGate& agent_gate, TaskScope& tasks, ModReportQueue& queue,
                                             ModStateWriter& writer, Logger logger)
    : executor_(std::move(executor)),
      hub_(std::move(hub)),
      clock_(clock),
      state_(std::move(state)),
      agent_gate_(agent_gate),
      tasks_(tasks),
      queue_(queue),
      writer_(writer),
      logger_(std::move(logger)) {}

asio::awaitable<std::optional<bool>> ModServerRegistration::SteersAsync() {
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

asio::awaitable<void> ModServerRegistration::ProbeAsync(std::string connection_id,
                                                        Completion<std::optional<bool>> probe) {
  const std::optional<bool> answer = co_await hub_->ServerSteersAsync();
  // A late answer for a connection that is gone is not kept.
  if (answer && hub_->CurrentConnectionId() == connection_id) steers_.emplace(connection_id, *answer);
  if (probe_ && probe_->second.SameAs(probe)) probe_.reset();
  if (answer == false) logger_.Log(kLogSteeringUnsupported);
  probe.TrySet(answer);
}

asio::awaitable<void> ModServerRegistration::RegisterAllAsync(std::vector<std::string> agent_ids) {
  const std::optional<bool> steers = co_await SteersAsync();
  if (!steers) {
    for (const std::string& id : agent_ids) {
      if (state_->runtimes.contains(id)) state_->unregistered.insert(id);
    }
    co_return;
  }
  if (!*steers) {
    bool ended = false;
    for (const std::string& id : agent_ids) {
      if (!state_->runtimes.contains(id)) continue;
      state_->Forget(id, "steering_unsupported", true);
      ended = true;
    }
    if (ended) {
      writer_.Save();
      writer_.Pulse();
    }
    co_return;
  }
  std::vector<asio::awaitable<Done>> registrations;
  for (const std::string& id : agent_ids) registrations.push_back(mod_steering::AsDone(RegisterAsync(id)));
  co_await AwaitAll(std::move(registrations));
}

asio::awaitable<void> ModServerRegistration::RegisterAsync(std::string agent_id) {
  Result<KeyedAsyncGate::Releaser> entered = co_await agent_gate_.EnterAsync(agent_id, tasks_.Token());
  if (!entered) co_return;
  KeyedAsyncGate::Releaser held = std::move(*entered);
  auto found = state_->runtimes.find(agent_id);
  if (found == state_->runtimes.end()) co_return;
  const ModAttachmentRecord record = found->second->Attachment();
  std::optional<Result<AgentRegisteredResponse>> registered = co_await mod_steering::WithinAsync(
      tasks_, executor_, clock_, "attached agent registration",
      hub_->AttachedAgentRegisteredAsync(record.agent_id, record.session_id, record.process_key,
                                         record.replaces_agent_id),
      kRegistrationWait);
  if (!registered || !*registered) {
    if (state_->runtimes.contains(agent_id)) state_->unregistered.insert(agent_id);
    const std::string why = registered ? (*registered).error().message
                                       : "no answer within " + std::to_string(kRegistrationWait.count()) + "s";
    logger_.Log(kLogRegistrationFailed, agent_id, why);
    co_return;
  }
  const AgentRegisteredResponse& answer = **registered;
  if (answer.registered) {
    state_->unregistered.erase(agent_id);
    co_await ReportRunningAsync(record, kRunningReportCap);
    co_return;
  }
  auto [reason, retry] =
      state_->RefusalOf(answer.refused_reason, agent_id, record.process_key, record.replaces_agent_id);
  auto still = state_->runtimes.find(agent_id);
  if (still == state_->runtimes.end() || !(still->second->Attachment() == record)) co_return;
  state_->Forget(agent_id, reason, retry);
  logger_.Log(kLogReRegistrationRefused, agent_id, reason);
  writer_.Save();
  writer_.Pulse();
}

asio::awaitable<Result<void>> ModServerRegistration::ReRegisterAsync() {
  std::vector<std::string> ids;
  for (const auto& [id, runtime] : state_->runtimes) ids.push_back(id);
  if (ids.empty()) co_return Result<void>();
  const size_t count = ids.size();
  std::optional<Done> done =
      co_await mod_steering::WithinAsync(tasks_, executor_, clock_, "attached agents' registration",
                                         mod_steering::AsDone(RegisterAllAsync(std::move(ids))), kRegistrationWait);
  if (!done) logger_.Log(kLogReRegistrationSlow, count, kRegistrationWait.count());
  co_return Result<void>();
}

asio::awaitable<void> ModServerRegistration::ReportRunningAsync(ModAttachmentRecord record,
                                                                std::chrono::nanoseconds wait) {
  auto found = state_->runtimes.find(record.agent_id);
  if (found == state_->runtimes.end() || !(found->second->Attachment() == record)) {
    state_->running_reports.erase(record.agent_id);
    co_return;
  }
  auto token = std::make_shared<int>(0);
  state_->running_reports[record.agent_id] = token;
  co_await SendRunningAsync(std::move(record), wait, std::move(token));
}

asio::awaitable<void> ModServerRegistration::SendRunningAsync(ModAttachmentRecord record, std::chrono::nanoseconds wait,
                                                              std::shared_ptr<int> token) {
  if (wait <= std::chrono::nanoseconds::zero()) co_return;
  const std::string agent_id = record.agent_id;
  // The call clears its own pending report when it succeeds, even after the
  // wait for it gave up; a newer report's token is left alone.
  auto send = [](Shared<IAttachedAgentHub> hub, std::shared_ptr<ModAttachmentState> state, ModAttachmentRecord record,
                 std::shared_ptr<int> token) -> asio::awaitable<Result<void>> {
    Result<void> sent = co_await hub->AgentStatusChangedAsync(record.agent_id, "Running", record.session_id);
    if (sent) {
      auto pending = state->running_reports.find(record.agent_id);
      if (pending != state->running_reports.end() && pending->second == token) state->running_reports.erase(pending);
    }
    co_return sent;
  };
  std::optional<Result<void>> sent = co_await mod_steering::WithinAsync(
      tasks_, executor_, clock_, "attached agent running report", send(hub_, state_, std::move(record), token), wait);
  if (!sent) {
    logger_.Log(kLogRunningReportFailed, agent_id,
                "no answer within " + std::to_string(mod_steering::Millis(wait).count()) + "ms");
  } else if (!*sent) {
    logger_.Log(kLogRunningReportFailed, agent_id, (*sent).error().message);
  }
}

asio::awaitable<void> ModServerRegistration::ReportPendingAsync(std::vector<std::string> agent_ids) {
  std::vector<asio::awaitable<Done>> reports;
  for (const std::string& id : agent_ids) {
    // Awaited here, so the registration outlives each report; the state is
    // held as the running reports are.
    reports.push_back(mod_steering::AsDone([](ModServerRegistration* self, std::shared_ptr<ModAttachmentState> state,
                                              std::string id) -> asio::awaitable<void> {
      Result<KeyedAsyncGate::Releaser> entered = co_await self->agent_gate_.EnterAsync(id, self->tasks_.Token());
      if (!entered) co_return;
      KeyedAsyncGate::Releaser held = std::move(*entered);
      auto pending = state->running_reports.find(id);
      auto runtime = state->runtimes.find(id);
      if (pending == state->running_reports.end() || state->unregistered.contains(id) ||
          runtime == state->runtimes.end()) {
        co_return;
      }
      co_await self->SendRunningAsync(runtime->second->Attachment(), kRunningReportCap, pending->second);
    }(this, state_, id)));
  }
  co_await AwaitAll(std::move(reports));
}

asio::awaitable<void> ModServerRegistration::UnregisterAsync(std::string agent_id) {
  if (!hub_->Ready()) {
    state_->pending_unregistrations.insert(agent_id);
    co_return;
  }
  std::optional<Result<void>> sent =
      co_await mod_steering::WithinAsync(tasks_, executor_, clock_, "attached agent unregistration",
                                         hub_->AgentUnregisteredAsync(agent_id), kRegistrationWait);
  if (sent && *sent) {
    state_->pending_unregistrations.erase(agent_id);
    co_return;
  }
  const std::string why =
      sent ? (*sent).error().message : "no answer within " + std::to_string(kRegistrationWait.count()) + "s";
  logger_.Log(kLogUnregisterFailed, agent_id, why);
  state_->pending_unregistrations.insert(agent_id);
}

asio::awaitable<void> ModServerRegistration::SendPendingUnregistrationsAsync() {
  const std::vector<std::string> pending(state_->pending_unregistrations.begin(),
                                         state_->pending_unregistrations.end());
  for (const std::string& id : pending) co_await SendPendingUnregistrationAsync(id);
}

asio::awaitable<void> ModServerRegistration::SendPendingUnregistrationAsync(std::string agent_id) {
  Result<KeyedAsyncGate::Releaser> entered = co_await agent_gate_.EnterAsync(agent_id, tasks_.Token());
  if (!entered) co_return;
  KeyedAsyncGate::Releaser held = std::move(*entered);
  // An agent attached anew is not unregistered.
  if (state_->runtimes.contains(agent_id)) state_->pending_unregistrations.erase(agent_id);
  if (!state_->pending_unregistrations.contains(agent_id)) co_return;
  co_await queue_.FlushAsync(false);
  co_await UnregisterAsync(agent_id);
}

asio::awaitable<void> ModServerRegistration::CatchUpAsync() {
  std::erase_if(state_->running_reports, [&](const auto& entry) { return !state_->runtimes.contains(entry.first); });
  const std::vector<std::string> owed(state_->unregistered.begin(), state_->unregistered.end());
  std::vector<std::string> running;
  for (const auto& [id, token] : state_->running_reports) {
    if (!state_->unregistered.contains(id)) running.push_back(id);
  }
  if (!owed.empty()) co_await RegisterAllAsync(owed);
  co_await ReportPendingAsync(std::move(running));
  co_await SendPendingUnregistrationsAsync();
}

}  // namespace drav
