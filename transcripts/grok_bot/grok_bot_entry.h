#pragma once

// A Grok Bot chat as the watcher records it: a numbered sequence of entries
// (GrokBotEntry), the chat's delivery state, and the planner that turns new
// entries into sessions: one opens with the first entry after a quiet gap
// and closes once the gap has passed with nothing new. Sessions and their
// ids depend only on the entries and the gap, so every source of a chat
// gives the same sessions under the same ids.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace drav {

class JsonNode;

struct GrokBotEntry {
  std::string id;
  int32_t seq = 0;
  int64_t timestamp_ms = 0;
  bool is_streaming = false;
  // A question or permission ask with no answer yet.
  bool is_awaiting_answer = false;
  // A user message.
  bool starts_turn = false;
  // The entry as compact JSON with "agentId" set to the chat id (in place,
  // else last); every other member kept in order, numbers as written.
  std::string line;

  bool operator==(const GrokBotEntry&) const = default;

  // None unless "id" is a non-empty string, "seq" a 32-bit integer and
  // "timestampMs" a time from 0001 to 9999.
  static std::optional<GrokBotEntry> TryParse(const JsonNode& element, std::string_view chat_id);
  static bool IsUnansweredWidget(const JsonNode& entry, const JsonNode& message);
  static bool IsUnansweredPermission(const JsonNode& message);
};

struct GrokBotOpenSession {
  std::string session_id;
  std::string first_entry_id;
  int64_t started_at_ms = 0;
  int32_t first_seq = 0;
  // The last entry sent or planned in it.
  int64_t last_entry_ms = 0;
  bool operator==(const GrokBotOpenSession&) const = default;
};

struct GrokBotBotState {
  // The last entry the server accepted; -1 for none.
  int32_t last_seq = -1;
  std::optional<GrokBotOpenSession> open;
  bool operator==(const GrokBotBotState&) const = default;
  static GrokBotBotState Initial() { return {}; }
};

// Each action's `after` is the chat's state once the server accepted it.
struct GrokBotStartSession {
  GrokBotBotState after;
  std::string session_id;
  int64_t started_at_ms = 0;
  bool operator==(const GrokBotStartSession&) const = default;
};
struct GrokBotSendLines {
  GrokBotBotState after;
  std::string session_id;
  std::vector<std::string> lines;
  std::vector<int32_t> seqs;
  bool operator==(const GrokBotSendLines&) const = default;
};
struct GrokBotEndSession {
  GrokBotBotState after;
  std::string session_id;
  int64_t ended_at_ms = 0;
  bool operator==(const GrokBotEndSession&) const = default;
};
using GrokBotAction = std::variant<GrokBotStartSession, GrokBotSendLines, GrokBotEndSession>;

struct GrokBotSessionizer {
  // The calls to send, in order. `from_thread_start`: the entries begin at
  // the chat's start, so a never-sent chat is recorded from its first entry
  // (else from its first quiet gap on).
  static std::vector<GrokBotAction> Plan(std::string_view chat_id, const GrokBotBotState& state,
                                         const std::vector<GrokBotEntry>& entries, int64_t now_ms, bool is_running_turn,
                                         std::chrono::milliseconds gap, bool from_thread_start, size_t max_lines);
  // Changed, or an open session whose gap has passed.
  static bool NeedsRead(const GrokBotBotState& state, bool changed, int64_t now_ms, std::chrono::milliseconds gap);
  // 32 hex digits of SHA-256("grok-bot:" + chat id + ":" + first entry id).
  static std::string SessionId(std::string_view chat_id, std::string_view first_entry_id);
};

}  // namespace drav
