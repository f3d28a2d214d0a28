// Raw input, special keys, terminal resizes and compaction of running
// agents.

#include <algorithm>
#include <boost/asio/awaitable.hpp>

#include "core/base/base64.h"
#include "daemon/orchestrator/agent_activity_clock.h"
#include "daemon/orchestrator/steering/agent_steering.h"
#include "daemon/orchestrator/steering/steering_log.h"
#include "daemon/pty/terminal_bytes.h"

namespace drav {

namespace asio = boost::asio;
using namespace steering_log;

namespace {

bool IsSteeringSubmit(std::string_view bytes) { return bytes.find_first_of("\r\n") != std::string_view::npos; }

}  // namespace

bool RunningCompaction::IsOver(std::chrono::nanoseconds threshold) const {
  if (accepted_.IsFaulted()) return true;
  if (finished_) return finished_->IsDone();
  if (state_.load(std::memory_order_acquire) != 1) return false;
  const auto accepted_at = Clock::SteadyTime(std::chrono::nanoseconds(accepted_at_ns_.load(std::memory_order_acquire)));
  return clock_.SteadyNow() - accepted_at >= threshold;
}

void RunningCompaction::NoteAccepted() {
  accepted_at_ns_.store(clock_.SteadyNow().time_since_epoch().count(), std::memory_order_release);
  state_.store(1, std::memory_order_release);
}

AgentSteering::AgentSteering(asio::any_io_executor executor, const Clock& clock, AgentTable& table,
                             IOrchestratorHub& hub, AgentSteeringParts parts, ISteeringFollowUps& follow_ups,
                             TaskScope& tasks, CancelToken shutdown, Logger logger)
    : executor_(std::move(executor)),
      clock_(clock),
      table_(table),
      hub_(hub),
      parts_(std::move(parts)),
      follow_ups_(follow_ups),
      tasks_(tasks),
      shutdown_(std::move(shutdown)),
      logger_(std::move(logger)) {}

bool AgentSteering::IsClosingToInput(const AgentInstance& agent) {
  return agent.IsCleanupStarted() || agent.IsReapClaimed() || agent.runtime->HasExited();
}

namespace {

bool TakesViewerInput(const AgentInstance& agent) {
  return !agent.is_private && (agent.kind == LaunchKind::kDefault || agent.kind == LaunchKind::kReview);
}

}  // namespace

asio::awaitable<void> AgentSteering::HandleSendRawInput(SendRawInputCommand command) {
  AgentPtr agent = table_.Find(command.agent_id);
  if (!agent) {
    logger_.Log(kLogSendRawInputUnknownAgent, command.agent_id, static_cast<int64_t>(table_.Size()));
    co_return;
  }
  if (!TakesViewerInput(*agent) || IsClosingToInput(*agent)) co_return;
  std::vector<uint8_t> decoded;
  if (!DecodeBase64(command.data, decoded)) {
    logger_.Log(kLogSendRawInputInvalid, command.agent_id, command.dispatch_id.ToString());
    co_return;
  }
  if (decoded.empty()) co_return;
  std::string bytes(decoded.begin(), decoded.end());
  AgentActivityClock* activity = agent->activity_clock.get();
  const int64_t wait_generation = activity ? activity->WaitGeneration() : 0;
  const bool submit = IsSteeringSubmit(bytes);
  if (!submit && activity) activity->NoteViewerInput();
  if (!agent->terminal) {
    logger_.Log(kLogSendRawInputUnsupported, command.agent_id, agent->runtime->Vendor());
    co_return;
  }
  Result<void> written = co_await agent->terminal->SendRawInputAsync(std::move(bytes));
  if (!written) {
    logger_.Log(kLogSendRawInputNotWritten, command.agent_id, written.error().message);
    co_return;
  }
  if (submit && activity) activity->ClearAwaitingInputSince(wait_generation);
}

asio::awaitable<void> AgentSteering::HandleSendSpecialKey(std::string agent_id, std::string key) {
  AgentPtr agent = table_.Find(agent_id);
  if (!agent) {
    logger_.Log(kLogSendSpecialKeyUnknownAgent, key, agent_id, static_cast<int64_t>(table_.Size()));
    co_return;
  }
  if (!TakesViewerInput(*agent) || IsClosingToInput(*agent)) co_return;
  if (!IsSteeringSubmit(SpecialKeyMap::ToBytes(key)) && agent->activity_clock) agent->activity_clock->NoteViewerInput();
  Result<void> written = co_await agent->runtime->SendSpecialKeyAsync(key);
  if (!written && !IsRuntimeRefusal(written.error())) {
    logger_.Log(kLogSendSpecialKeyNotWritten, agent_id, written.error().message);
  }
}

void AgentSteering::HandleResizeTerminal(const std::string& agent_id, int32_t cols, int32_t rows) {
  AgentPtr agent = table_.Find(agent_id);
  if (!agent || agent->is_private) return;
  const bool clear = cols == 0 && rows == 0;
  const auto in_range = [](int32_t value) { return value >= 1 && value <= 65535; };
  if (!clear && !(in_range(cols) && in_range(rows))) return;
  // The server's viewer joins the attached local clients in the one size
  // list, so a later local resize still counts it.
  agent->terminal_clients.SetServerSize(
      clear ? std::nullopt
            : std::optional<TerminalSize>(TerminalSize{static_cast<uint16_t>(cols), static_cast<uint16_t>(rows)}));
  // The terminal takes the smallest size any viewer has.
  const TerminalSize clamp = agent->terminal_clients.Clamp();
  if (clamp.cols != 0 && clamp.rows != 0) {
    if (agent->activity_clock) agent->activity_clock->NoteViewerInput();
    if (agent->terminal) agent->terminal->Resize(clamp.cols, clamp.rows);
    agent->current_cols = clamp.cols;
    agent->current_rows = clamp.rows;
  }
  if (parts_.terminal_mirrors.QueueSize(*agent)) return;
  Watch("terminal dimensions " + agent_id,
        [](AgentSteering* self, std::string id, int32_t c, int32_t r) -> asio::awaitable<void> {
          Result<void> sent = co_await self->hub_.SendTerminalDimensionsAsync(id, c, r);
          if (!sent) self->ReportDimsSendFailed(sent.error(), id);
        }(this, agent_id, agent->current_cols, agent->current_rows));
}

void AgentSteering::ReportDimsSendFailed(const Error& failure, const std::string& agent_id) {
  if (IsShuttingDown() && failure.Is(ErrorReason::kCancelled)) {
    logger_.Log(kLogDimsNotSentShuttingDown, agent_id);
    return;
  }
  logger_.Log(kLogDimsSendFailed, agent_id, failure.message);
}

asio::awaitable<void> AgentSteering::HandleCompactAgent(CompactAgentCommand command) {
  SendInputCommand input{.agent_id = command.agent_id,
                         .text = "/compact",
                         .attachment_ids = std::nullopt,
                         .dispatch_id = command.DedupKey()};
  try {
    if (!co_await AdmitDispatchAsync(input)) co_return;
    AgentPtr agent = table_.Find(command.agent_id);
    if (!agent) {
      co_await ReportInputDroppedAsync(input, "unknown_agent");
      co_return;
    }
    if (agent->is_private) {
      co_await ReportInputDroppedAsync(input, "private_agent");
      co_return;
    }
    const std::string vendor = agent->runtime->Vendor();
    std::optional<InputWrite> write;
    std::optional<std::string> refusal = StartCompaction(*agent, command.dispatch_id, write);
    if (refusal) {
      logger_.Log(kLogCompactionRefused, command.agent_id, vendor, *refusal);
      co_await ReportInputDroppedAsync(input, *refusal);
      co_return;
    }
    logger_.Log(kLogCompactionStarted, command.agent_id, vendor);
    AcknowledgeInput(input);
    if (write && (!write->IsDone() || write->IsFaulted())) {
      Watch("lost compaction write " + command.agent_id, ReportLostWriteAsync(input, vendor, *write));
    }
  } catch (...) {
    if (input.dispatch_id) input_ledger_.Forget(*input.dispatch_id);
    throw;
  }
}

std::optional<std::string> AgentSteering::StartCompaction(AgentInstance& agent, json::Guid dispatch_id,
                                                              std::optional<InputWrite>& write) {
  write.reset();
  if (agent.kind == LaunchKind::kReviewFlow) return "compaction_unsupported";
  if (IsClosingToInput(agent)) return "delivery_failed";
  if (agent.screen_notes.terminal_dialog.has_value() || parts_.prompts.HasPendingPrompt(agent.id)) {
    return "prompt_open";
  }
  // The check of the running compaction and the runtime's start are one
  // step: nothing between them awaits.
  if (agent.compaction && !agent.compaction->IsOver(kCompactionRunningFor)) return "compaction_running";
  CompactionStart start;
  try {
    start = agent.runtime->StartCompaction(dispatch_id);
  } catch (const std::exception&) {
    return "delivery_failed";
  }
  if (start.kind == CompactionStart::Kind::kPromptOpen) return "prompt_open";
  if (start.kind == CompactionStart::Kind::kUnsupported) return "compaction_unsupported";
  InputWrite accepted = start.written ? *start.written : InputWrite::Completed(executor_, Done{});
  auto compaction = std::make_shared<RunningCompaction>(clock_, accepted, start.completed);
  agent.compaction = compaction;
  if (accepted.IsDone()) {
    if (!accepted.IsFaulted()) compaction->NoteAccepted();
  } else {
    Watch("compaction request " + agent.id,
          [](std::weak_ptr<RunningCompaction> weak, InputWrite written, CancelToken cancel) -> asio::awaitable<void> {
            Result<Done> done = co_await written.Wait(cancel);
            if (auto compaction = weak.lock(); compaction && done) compaction->NoteAccepted();
          }(compaction, accepted, ShutdownToken()));
  }
  write = start.written;
  if (agent.activity_clock) agent.activity_clock->Advance();
  return std::nullopt;
}

}  // namespace drav
