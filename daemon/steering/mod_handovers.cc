#include "daemon/steering/mod_handovers.h"

#include <algorithm>
#include <utility>

#include "daemon/steering/mod_steering_waits.h"

namespace drav {

namespace asio = boost::asio;

ModHandovers::ModHandovers(asio::any_io_executor executor, IAttachedAgentHub& hub, const Clock& clock,
                           ModAttachmentState& state, ModReportQueue& queue, TaskScope& tasks, ModStateWriter& writer,
                           Logger logger)
    : executor_(std::move(executor)),
      hub_(hub),
      clock_(clock),
      state_(state),
      queue_(queue),
      tasks_(tasks),
      writer_(writer),
      logger_(std::move(logger)) {}

bool ModHandovers::TakeInput(const SendInputCommand& input) {
  auto found = state_.runtimes.find(input.agent_id);
  if (found == state_.runtimes.end()) return false;
  if (!input.dispatch_id) {
    logger_.Log(kLogUnnamedInput, input.agent_id);
    return true;
  }
  if (input.attachment_ids && !input.attachment_ids->empty()) {
    queue_.Enqueue({.kind = std::string(ModInputReport::kRejected),
                    .dispatch_id = *input.dispatch_id,
                    .agent_id = input.agent_id,
                    .reason = "attachments_unsupported"});
    writer_.Save();
    tasks_.Spawn("steering report flush", queue_.FlushAsync(false));
    return true;
  }
  found->second->HoldDispatched(input.text, *input.dispatch_id);
  return true;
}

void ModHandovers::QueueUnconfirmed(const std::string& process_key) {
  for (const auto& [dispatch, handover] : state_.handed_over) {
    const json::Guid id = *json::Guid::Parse(dispatch);
    if (handover.process_key != process_key || queue_.Holds(id)) continue;
    queue_.Enqueue({.kind = std::string(ModInputReport::kUnconfirmed),
                    .dispatch_id = id,
                    .agent_id = handover.agent_id,
                    .reason = "attachment_lapsed"});
  }
}

void ModHandovers::RejectUnheld(const std::string& process_key) {
  bool queued = false;
  const std::map<std::string, ModHandover> handed = state_.handed_over;
  for (const auto& [dispatch, handover] : handed) {
    const json::Guid id = *json::Guid::Parse(dispatch);
    if (handover.process_key != process_key || state_.handover_writes.contains(dispatch) ||
        state_.reported.contains(dispatch) || queue_.Holds(id)) {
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
    writer_.Save();
    tasks_.Spawn("steering report flush", queue_.FlushAsync(false));
  }
}

asio::awaitable<std::optional<SteeringNextReply>> ModHandovers::NextAsync(std::string agent_id, std::string process_key,
                                                                          bool idle,
                                                                          std::optional<std::string> outstanding) {
  auto found = state_.runtimes.find(agent_id);
  if (found == state_.runtimes.end() || found->second->Attachment().process_key != process_key) {
    co_return state_.GoneReply(agent_id, process_key);
  }
  ModAttachmentState::Runtime runtime = found->second;
  runtime->Touch();
  if (!idle || outstanding) co_return std::nullopt;
  RejectUnheld(process_key);
  if (!runtime->TryBeginPoll()) co_return std::nullopt;
  struct EndPoll {
    ModAttachmentState::Runtime runtime;
    ~EndPoll() { runtime->EndPoll(); }
  } end_poll{runtime};

  const Clock::SteadyTime deadline = clock_.SteadyNow() + kNextBudget;
  size_t count = runtime->HeldCount();
  while (count >= 1) {
    const auto left = deadline - clock_.SteadyNow();
    if (!hub_.Ready() || left <= std::chrono::nanoseconds::zero()) co_return std::nullopt;
    std::optional<ModAttachedAgentRuntime::HeldInput> held = runtime->OldestHeld(hub_.CurrentConnectionId());
    if (!held) co_return std::nullopt;
    // Once asked, the server's answer is taken in even when the plug-in's
    // request is given up meanwhile (its socket bound anew, steering
    // switched off): the poll keeps the attachment's turn until then, so no
    // other poll asks for the same dispatch again, and the request still
    // gets its reply.
    std::optional<std::optional<ConfirmInputHandoverResponse>> answered = co_await mod_steering::WithinAsync(
        tasks_, executor_, clock_, "input hand-over question",
        hub_.ConfirmInputHandoverAsync(agent_id, held->dispatch_id, mod_steering::Millis(left)), left,
        Event::AsioCancellation::kIgnored);
    if (!answered || !*answered) co_return std::nullopt;
    const ConfirmInputHandoverResponse& answer = **answered;
    if (answer.HandedOver()) co_return TakeHandedOver(agent_id, process_key, runtime, *held);
    if (answer.Drop()) {
      runtime->RemoveHeld(held->dispatch_id);
      --count;
      continue;
    }
    if (answer.Hold() && answer.blocking_dispatch_id) {
      if (queue_.Holds(*answer.blocking_dispatch_id)) {
        tasks_.Spawn("steering report flush", queue_.FlushAsync(false));
      } else if (!state_.reported.contains(answer.blocking_dispatch_id->ToString())) {
        co_await RejectLostAsync(runtime, *answer.blocking_dispatch_id, deadline);
      }
    }
    co_return std::nullopt;
  }
  co_return std::nullopt;
}

// The server handed the held input over: the plug-in gets it while its
// attachment stands; one that ended meanwhile has the input rejected.
SteeringNextReply ModHandovers::TakeHandedOver(const std::string& agent_id, const std::string& process_key,
                                               const ModAttachmentState::Runtime& runtime,
                                               const ModAttachedAgentRuntime::HeldInput& held) {
  const std::string dispatch = held.dispatch_id.ToString();
  runtime->RemoveHeld(held.dispatch_id);
  auto current = state_.runtimes.find(agent_id);
  if (current != state_.runtimes.end() && current->second == runtime) {
    state_.handed_over[dispatch] = ModHandover{agent_id, runtime->Attachment().process_key};
    state_.handover_writes.insert(dispatch);
    writer_.Save();
    return SteeringNextReply{.dispatch_id = dispatch, .text = held.text};
  }
  queue_.Enqueue({.kind = std::string(ModInputReport::kRejected),
                  .dispatch_id = held.dispatch_id,
                  .agent_id = agent_id,
                  .reason = "attachment_ended"});
  writer_.Save();
  tasks_.Spawn("steering report flush", queue_.FlushAsync(false));
  return state_.GoneReply(agent_id, process_key);
}

asio::awaitable<void> ModHandovers::RejectLostAsync(ModAttachmentState::Runtime runtime, json::Guid dispatch_id,
                                                    Clock::SteadyTime deadline) {
  const std::string dispatch = dispatch_id.ToString();
  std::vector<std::string> candidates;
  if (auto handover = state_.handed_over.find(dispatch); handover != state_.handed_over.end()) {
    candidates.push_back(handover->second.agent_id);
  } else {
    const ModAttachmentRecord& record = runtime->Attachment();
    candidates.push_back(record.agent_id);
    if (record.replaces_agent_id && *record.replaces_agent_id != record.agent_id) {
      candidates.push_back(*record.replaces_agent_id);
    }
    while (candidates.size() < kMaxCarriedFrom) {
      auto from = state_.carried_from.find(candidates.back());
      if (from == state_.carried_from.end() ||
          std::find(candidates.begin(), candidates.end(), from->second) != candidates.end()) {
        break;
      }
      candidates.push_back(from->second);
    }
  }
  for (const std::string& candidate : candidates) {
    const auto left = deadline - clock_.SteadyNow();
    if (left <= std::chrono::nanoseconds::zero()) co_return;
    std::optional<AttachedReportAnswer> answer =
        co_await mod_steering::WithinAsync(tasks_, executor_, clock_, "lost dispatch report",
                                           hub_.ReportAttachedInputRejectedWithinAsync(
                                               dispatch_id, candidate, "not_held_by_mod", mod_steering::Millis(left)),
                                           left);
    if (!answer || *answer == AttachedReportAnswer::kNoAnswer) co_return;
    if (*answer == AttachedReportAnswer::kAccepted) {
      logger_.Log(kLogLostDispatchRejected, dispatch, candidate);
      state_.handed_over.erase(dispatch);
      writer_.Save();
      co_return;
    }
  }
}

asio::awaitable<bool> ModHandovers::ReportAsync(const std::string& agent_id,
                                                const std::optional<std::string>& process_key, ModInputReport report) {
  if (process_key) {
    auto found = state_.runtimes.find(agent_id);
    if (found != state_.runtimes.end() && found->second->Attachment().process_key == *process_key)
      found->second->Touch();
  }
  const std::string dispatch = report.dispatch_id.ToString();
  auto handover = state_.handed_over.find(dispatch);
  report.agent_id = handover != state_.handed_over.end() ? handover->second.agent_id : agent_id;
  state_.NoteReported(dispatch);
  queue_.Enqueue(std::move(report));
  writer_.Save();
  Completion<bool> saved = writer_.LastSave();
  tasks_.Spawn("steering report flush", queue_.FlushAsync(false));
  Result<bool> written = co_await saved.Wait();
  co_return written&&* written;
}

asio::awaitable<bool> ModHandovers::Link(std::string agent_id, std::optional<std::string> process_key,
                                         json::Guid dispatch_id, std::string session_id, json::Guid row_uuid) {
  co_return co_await ReportAsync(agent_id, process_key,
                                 {.kind = std::string(ModInputReport::kLink),
                                  .dispatch_id = dispatch_id,
                                  .session_id = std::move(session_id),
                                  .row_uuid = row_uuid});
}

asio::awaitable<bool> ModHandovers::Undelivered(std::string agent_id, std::optional<std::string> process_key,
                                                json::Guid dispatch_id, bool rejected, std::string reason) {
  co_return co_await ReportAsync(
      agent_id, process_key,
      {.kind = std::string(rejected ? ModInputReport::kRejected : ModInputReport::kUnconfirmed),
       .dispatch_id = dispatch_id,
       .reason = std::move(reason)});
}

}  // namespace drav
