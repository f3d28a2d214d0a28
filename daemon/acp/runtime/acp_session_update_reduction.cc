/*
 * Turns session updates into envelopes for the sink: an update leaves at once, joins the open run
 * of text, or waits in held_ for a tool call's input. Aggregate takes the updates,
 * HandleSubagentSignal the start and end of child sessions. An open run and held calls do not
 * exist at the same time, because starting a run first releases the held calls and holding a call
 * first flushes the run. Emptying held_ and then the run therefore keeps the order of arrival.
 * Text left in the run stays here until another update or FlushOpenRun pushes it out.
 */
#include "daemon/acp/runtime/acp_session_update_reduction.h"

#include <string_view>
#include <utility>

#include "core/json/element_access.h"

namespace drav {

std::optional<std::string> AcpNotificationSessionId(const AcpNotification& notification) {
  if (!notification.params) return std::nullopt;
  return json::StringMemberOf(*notification.params, "sessionId");
}

bool IsThisAcpSession(const AcpNotification& notification, const std::optional<std::string>& session_id) {
  if (!session_id || session_id->empty()) return false;
  return AcpNotificationSessionId(notification) == session_id;
}

// A notification that names no session, or an empty one, is neither this session's nor foreign, so
// the two tests are not each other's opposite.
bool IsForeignAcpSession(const AcpNotification& notification, const std::optional<std::string>& session_id) {
  if (!session_id || session_id->empty()) return false;
  std::optional<std::string> named = AcpNotificationSessionId(notification);
  return named && !named->empty() && *named != *session_id;
}

// For example, {"cwd":"/x"} still waits, while {"command":"ls"} and a bare "ls" do not.
bool AcpUpdateAggregator::AwaitsInput(const std::optional<std::string>& input_json) {
  if (!input_json) return true;
  Result<json::JsonElement> element = json::ParseElement(*input_json, json::VendorInputOptions());
  std::optional<json::JsonObject> object = element ? json::ObjectOf(*element) : std::nullopt;
  if (!object) return false;
  for (const auto& [name, value] : *object) {
    if (name != "cwd" && name != "workdir") return false;
  }
  return true;
}

// A child registered without an agent id yields an empty string, not none, so its updates still
// count as a subagent's.
std::optional<std::string> AcpUpdateAggregator::SubagentOf(const std::optional<std::string>& session_id) const {
  if (!session_id) return std::nullopt;
  auto found = subagents_.find(*session_id);
  if (found == subagents_.end()) return std::nullopt;
  return found->second;
}

std::optional<AcpEventEnvelope> AcpUpdateAggregator::Translate(const AcpSessionUpdate& update,
                                                               const std::optional<std::string>& text_override) const {
  const std::string now = sink_.NowIso();
  const std::optional<std::string> model = sink_.Model();
  return AcpEventTranslator::Translate(update, 0, now, text_override, &logger_, log_full_, model);
}

void AcpUpdateAggregator::Emit(AcpEventEnvelope envelope, const std::optional<std::string>& subagent) {
  if (subagent) envelope.agent_id = subagent;
  sink_.Emit(std::move(envelope));
}

void AcpUpdateAggregator::EmitRunText(AcpUpdateKind kind, std::string text,
                                      const std::optional<std::string>& subagent) {
  AcpSessionUpdate update;
  update.kind = kind;
  if (std::optional<AcpEventEnvelope> envelope = Translate(update, std::move(text))) {
    Emit(std::move(*envelope), subagent);
  }
}

void AcpUpdateAggregator::FlushRunText() {
  if (!run_) return;
  // Taken out and closed before the emission, so the sink cannot find a run whose text is already
  // on its way.
  Run run = std::move(*run_);
  run_.reset();
  EmitRunText(run.kind, std::move(run.text), run.subagent);
}

void AcpUpdateAggregator::AppendRunText(std::string_view text) {
  // With 1048570 bytes in the run and 10 more to add, cut starts at 6 and backs up if that byte
  // continues a character. A cut of 0 is fine while the run holds text: the run goes out as it is
  // and the next pass starts empty. The run stays open under the same kind and subagent between
  // pieces.
  while (run_->text.size() + text.size() > kMaxRunTextBytes) {
    size_t cut = kMaxRunTextBytes - run_->text.size();
    // Back to the first byte of a character (at most three steps in valid
    // UTF-8; a run of stray continuation bytes is cut where it stands).
    for (size_t back = 0; back < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++back) --cut;
    if (cut == 0 && run_->text.empty()) cut = kMaxRunTextBytes - run_->text.size();
    run_->text.append(text.substr(0, cut));
    text.remove_prefix(cut);
    EmitRunText(run_->kind, std::exchange(run_->text, std::string()), run_->subagent);
  }
  run_->text.append(text);
}

void AcpUpdateAggregator::ReleaseHeld(size_t count) {
  count = std::min(count, held_.size());
  // Taken out first: an emission must never see a half-released list.
  std::vector<Held> released(std::make_move_iterator(held_.begin()),
                             std::make_move_iterator(held_.begin() + static_cast<std::ptrdiff_t>(count)));
  held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(count));
  for (Held& entry : released) {
    if (std::optional<AcpEventEnvelope> envelope = Translate(entry.update, std::nullopt)) {
      Emit(std::move(*envelope), entry.subagent);
    }
  }
}

std::optional<size_t> AcpUpdateAggregator::HeldIndex(const std::optional<std::string>& tool_call_id,
                                                     const std::optional<std::string>& subagent) const {
  for (size_t i = 0; i < held_.size(); ++i) {
    // Held calls have a non-empty id, so an update without one matches nothing. If an id is held
    // twice, the earlier call gets the update.
    if (held_[i].update.tool_call_id == tool_call_id && held_[i].subagent == subagent) return i;
  }
  return std::nullopt;
}

void AcpUpdateAggregator::EmitOrFlush(const AcpSessionUpdate& update, const std::optional<std::string>& subagent) {
  std::optional<AcpEventEnvelope> envelope = Translate(update, std::nullopt);
  // An update with no envelope of its own still ends the run, but leaves the held calls waiting.
  if (!envelope) {
    FlushRunText();
    return;
  }
  ReleaseHeld(held_.size());
  FlushRunText();
  Emit(std::move(*envelope), subagent);
}

void AcpUpdateAggregator::Aggregate(const AcpSessionUpdate& update, const std::optional<std::string>& subagent) {
  switch (update.kind) {
    case AcpUpdateKind::kAgentMessageChunk:
    case AcpUpdateKind::kAgentThoughtChunk:
      if (!run_ || run_->kind != update.kind || run_->subagent != subagent) {
        ReleaseHeld(held_.size());
        FlushRunText();
        run_ = Run{update.kind, std::string(), subagent};
      }
      AppendRunText(update.text ? std::string_view(*update.text) : std::string_view());
      return;
    case AcpUpdateKind::kToolCall:
      // Without an id no later update could be matched to the call, so such a call is passed on
      // even if its input is missing.
      if (update.tool_status == "pending" && update.tool_call_id && !update.tool_call_id->empty() &&
          AwaitsInput(update.tool_input_json)) {
        FlushRunText();
        held_.push_back(Held{update, subagent, false});
        sink_.Held();
        return;
      }
      EmitOrFlush(update, subagent);
      return;
    case AcpUpdateKind::kToolCallUpdate: {
      std::optional<size_t> index = HeldIndex(update.tool_call_id, subagent);
      if (!index) {
        EmitOrFlush(update, subagent);
        return;
      }
      // Only real input replaces the held one and marks the call ready; an update that again
      // brings just a working directory changes nothing.
      if (update.tool_input_json && !AwaitsInput(update.tool_input_json)) {
        held_[*index].update.tool_input_json = update.tool_input_json;
        held_[*index].ready = true;
      }
      if (std::optional<AcpEventEnvelope> envelope = Translate(update, std::nullopt)) {
        // The update's own envelope must follow its call, so the call goes out even if it is not
        // ready, together with those held before it.
        ReleaseHeld(*index + 1);
        Emit(std::move(*envelope), subagent);
        return;
      }
      // Only an unbroken row of ready calls at the front may leave, which keeps their order. With
      // A, B and C held, input for B releases nothing; input for A then releases A and B, and C
      // stays.
      size_t ready_prefix = 0;
      while (ready_prefix < held_.size() && held_[ready_prefix].ready) ++ready_prefix;
      ReleaseHeld(ready_prefix);
      return;
    }
    case AcpUpdateKind::kSessionInfo:
    case AcpUpdateKind::kUsageUpdate:
      // These go out without ending the run or releasing held calls, so a usage report in the
      // middle of a message does not split its text. Those of a subagent are dropped.
      if (subagent) return;
      if (std::optional<AcpEventEnvelope> envelope = Translate(update, std::nullopt)) {
        Emit(std::move(*envelope), std::nullopt);
      }
      return;
    case AcpUpdateKind::kUnknown:
      // A usage update without positive counts says nothing.
      if (update.raw && json::StringMemberOf(*update.raw, "sessionUpdate") == "usage_update") return;
      EmitOrFlush(update, subagent);
      return;
    case AcpUpdateKind::kPlan:
    case AcpUpdateKind::kAvailableCommands:
      EmitOrFlush(update, subagent);
      return;
  }
}

void AcpUpdateAggregator::FlushOpenRun() {
  ReleaseHeld(held_.size());
  FlushRunText();
}

void AcpUpdateAggregator::HandleSubagentSignal(const AcpSubagentSignal& signal) {
  // Flushed before the signal is examined, so even a repeated or unknown signal ends the run and
  // releases the held calls.
  FlushOpenRun();
  const std::string now = sink_.NowIso();
  if (signal.started) {
    // The first registration stands: a second start for the same child session, even after its
    // completion, changes and emits nothing.
    auto [at, added] = subagents_.emplace(signal.child_session_id, signal.agent_id.value_or(""));
    if (!added) return;
    AcpEventEnvelope envelope;
    envelope.contract_version = 1;
    envelope.kind = "subagent_started";
    envelope.timestamp_iso = now;
    envelope.agent_id = signal.agent_id;
    envelope.agent_type = signal.agent_type;
    sink_.Emit(std::move(envelope));
    return;
  }
  if (!subagents_.contains(signal.child_session_id)) return;
  // The child stays in subagents_ after completing, so SubagentOf still tags its late updates;
  // this set is what limits the completion to one envelope.
  if (!completed_subagents_.insert(signal.child_session_id).second) return;
  AcpEventEnvelope envelope;
  envelope.contract_version = 1;
  envelope.kind = "subagent_completed";
  envelope.timestamp_iso = now;
  envelope.agent_id = signal.agent_id;
  sink_.Emit(std::move(envelope));
}

// Leaves the open run and the held calls alone, so a caller that wants them ahead of the usage
// calls FlushOpenRun first.
void AcpUpdateAggregator::EmitTurnUsage(std::vector<AcpEventEnvelope> envelopes) {
  for (AcpEventEnvelope& envelope : envelopes) {
    envelope.seq = 0;
    envelope.timestamp_iso = sink_.NowIso();
    sink_.Emit(std::move(envelope));
  }
}

}  // namespace drav
