#include "transcripts/grok_bot/grok_bot_entry.h"

#include <algorithm>
#include <limits>
#include <map>

#include "core/base/sha256_hex.h"
#include "core/json/writer.h"
#include "transcripts/json_element_extensions.h"

namespace drav {

namespace {

using Ext = JsonElementExtensions;

// 0001-01-01T00:00:00Z and 9999-12-31T23:59:59.999Z.
constexpr int64_t kGrokBotMinMs = -62'135'596'800'000;
constexpr int64_t kGrokBotMaxMs = 253'402'300'799'999;

std::optional<std::string> WithAgentId(const JsonNode& element, std::string_view chat_id) {
  json::Writer writer(json::ContextOptions());
  writer.BeginObject();
  bool written = false;
  for (const auto& [name, value] : element.Members()) {
    if (name == "agentId") {
      if (written) continue;
      writer.Name(name);
      writer.String(chat_id);
      written = true;
      continue;
    }
    writer.Name(name);
    writer.JsonText(value.source());
  }
  if (!written) {
    writer.Name("agentId");
    writer.String(chat_id);
  }
  writer.EndObject();
  if (!writer.ok()) return std::nullopt;
  return std::string(writer.text());
}

// The first entry of each seq above the last sent, by seq. Before anything
// was sent, an open session starts at its first seq; otherwise, unless the
// thread is read from its start, the entries before the first gap are left
// out.
std::vector<const GrokBotEntry*> EntriesToPlan(const GrokBotBotState& state, const std::vector<GrokBotEntry>& entries,
                                               int64_t gap_ms, bool from_thread_start) {
  std::map<int32_t, const GrokBotEntry*> by_seq;
  for (const GrokBotEntry& entry : entries) {
    if (entry.seq > state.last_seq) by_seq.try_emplace(entry.seq, &entry);
  }
  std::vector<const GrokBotEntry*> candidates;
  for (const auto& [seq, entry] : by_seq) candidates.push_back(entry);
  if (state.last_seq < 0) {
    if (state.open) {
      std::erase_if(candidates, [&](const GrokBotEntry* entry) { return entry->seq < state.open->first_seq; });
    } else if (!from_thread_start) {
      size_t from = candidates.size();
      for (size_t i = 1; i < candidates.size(); ++i) {
        if (candidates[i]->timestamp_ms - candidates[i - 1]->timestamp_ms >= gap_ms) {
          from = i;
          break;
        }
      }
      candidates.erase(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(from));
    }
  }
  return candidates;
}

// A recent entry still streaming, or awaiting an answer with no later turn,
// holds back itself and what follows it.
bool IsHeldBack(const std::vector<const GrokBotEntry*>& candidates, size_t i, int64_t now_ms, int64_t gap_ms) {
  const GrokBotEntry& entry = *candidates[i];
  if (now_ms - entry.timestamp_ms >= gap_ms) return false;
  bool later_turn = false;
  for (size_t j = i + 1; j < candidates.size(); ++j) later_turn = later_turn || candidates[j]->starts_turn;
  return entry.is_streaming || (entry.is_awaiting_answer && !later_turn);
}

}  // namespace

std::optional<GrokBotEntry> GrokBotEntry::TryParse(const JsonNode& element, std::string_view chat_id) {
  auto id = Ext::Str(element, "id");
  const auto seq = Ext::Num(element, "seq");
  const auto at = Ext::Num(element, "timestampMs");
  if (!id || id->empty() || !seq || *seq < std::numeric_limits<int32_t>::min() ||
      *seq > std::numeric_limits<int32_t>::max() || !at || *at < kGrokBotMinMs || *at > kGrokBotMaxMs) {
    return std::nullopt;
  }
  GrokBotEntry entry;
  if (const auto message = Ext::Obj(element, "message")) {
    entry.is_awaiting_answer = IsUnansweredWidget(element, *message) || IsUnansweredPermission(*message);
  }
  auto line = WithAgentId(element, chat_id);
  if (!line) return std::nullopt;
  entry.id = std::move(*id);
  entry.seq = static_cast<int32_t>(*seq);
  entry.timestamp_ms = *at;
  entry.line = std::move(*line);
  entry.is_streaming = Ext::Bool(element, "isStreaming") == true;
  entry.starts_turn = Ext::Str(element, "kind") == "message" && Ext::Str(element, "role") == "user";
  return entry;
}

bool GrokBotEntry::IsUnansweredWidget(const JsonNode& entry, const JsonNode& message) {
  if (Ext::Str(message, "type") != "widget") return false;
  const auto responded = Ext::Prop(entry, "respondedValue");
  if (responded && responded->kind() != JsonNode::Kind::kNull) return false;
  return Ext::Bool(entry, "widgetSkipped") != true;
}

bool GrokBotEntry::IsUnansweredPermission(const JsonNode& message) {
  if (Ext::Str(message, "type") != "local-tool-permission") return false;
  std::optional<std::string> status;
  if (const auto ask = Ext::Obj(message, "ask")) status = Ext::Str(*ask, "status");
  return !status || status->empty() || *status == "pending" || *status == "requested";
}

std::string GrokBotSessionizer::SessionId(std::string_view chat_id, std::string_view first_entry_id) {
  std::string text = "grok-bot:";
  text += chat_id;
  text += ':';
  text += first_entry_id;
  return Sha256Hex(text).substr(0, 32);
}

bool GrokBotSessionizer::NeedsRead(const GrokBotBotState& state, bool changed, int64_t now_ms,
                                   std::chrono::milliseconds gap) {
  return changed || (state.open && now_ms - state.open->last_entry_ms >= gap.count());
}

std::vector<GrokBotAction> GrokBotSessionizer::Plan(std::string_view chat_id, const GrokBotBotState& state,
                                                    const std::vector<GrokBotEntry>& entries, int64_t now_ms,
                                                    bool is_running_turn, std::chrono::milliseconds gap,
                                                    bool from_thread_start, size_t max_lines) {
  const int64_t gap_ms = gap.count();
  const std::vector<const GrokBotEntry*> candidates = EntriesToPlan(state, entries, gap_ms, from_thread_start);

  std::vector<GrokBotAction> actions;
  GrokBotBotState current = state;
  std::vector<std::string> lines;
  std::vector<int32_t> seqs;
  int32_t last_seq = state.last_seq;
  const auto flush = [&] {
    if (lines.empty()) return;
    current.last_seq = last_seq;
    actions.push_back(GrokBotSendLines{current, current.open->session_id, std::move(lines), std::move(seqs)});
    lines.clear();
    seqs.clear();
  };
  const auto close = [&] {
    const GrokBotOpenSession open = *current.open;
    current.open.reset();
    actions.push_back(GrokBotEndSession{current, open.session_id, open.last_entry_ms});
  };
  std::optional<int64_t> held_at;
  for (size_t i = 0; i < candidates.size(); ++i) {
    const GrokBotEntry& entry = *candidates[i];
    if (IsHeldBack(candidates, i, now_ms, gap_ms)) {
      held_at = entry.timestamp_ms;
      break;
    }
    if (current.open && entry.timestamp_ms - current.open->last_entry_ms >= gap_ms) {
      flush();
      close();
    }
    if (!current.open) {
      current.open =
          GrokBotOpenSession{SessionId(chat_id, entry.id), entry.id, entry.timestamp_ms, entry.seq, entry.timestamp_ms};
      actions.push_back(GrokBotStartSession{current, current.open->session_id, entry.timestamp_ms});
    }
    lines.push_back(entry.line);
    seqs.push_back(entry.seq);
    last_seq = entry.seq;
    current.open->last_entry_ms = entry.timestamp_ms;
    if (lines.size() >= max_lines) flush();
  }
  flush();
  const bool held_in_session = held_at && current.open && *held_at - current.open->last_entry_ms < gap_ms;
  if (!is_running_turn && !held_in_session && current.open && now_ms - current.open->last_entry_ms >= gap_ms) {
    close();
  }
  return actions;
}

}  // namespace drav
