#pragma once

// From an agent's "session/update" notifications to hosted-session event
// envelopes. The runtime reduces each notification's `update` object to an
// AcpSessionUpdate (AcpUpdateReducer) and the translator turns that into at
// most one envelope; the forwarder numbers the envelopes later, so callers
// pass 0 as the sequence number.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/contracts/agent_lifecycle_records.h"
#include "core/contracts/relay_records.h"
#include "core/json/values.h"
#include "core/logging/log.h"

namespace drav {

enum class AcpUpdateKind {
  kAgentMessageChunk = 0,
  kAgentThoughtChunk = 1,
  kToolCall = 2,
  kToolCallUpdate = 3,
  kPlan = 4,
  kAvailableCommands = 5,
  kSessionInfo = 6,
  kUsageUpdate = 7,
  kUnknown = 8,
};

// One update, reduced to the fields the translator and the runtime act on.
struct AcpSessionUpdate {
  AcpUpdateKind kind = AcpUpdateKind::kUnknown;
  std::optional<std::string> text;
  std::optional<std::string> title;
  std::optional<std::string> tool_call_id;
  std::optional<std::string> tool_title;
  std::optional<std::string> tool_kind;
  // Exactly as the agent sent it; only "completed" and "failed" mean anything here.
  std::optional<std::string> tool_status;
  std::optional<std::string> tool_input_json;
  std::optional<std::string> tool_result_text;
  bool tool_is_error = false;
  std::optional<int64_t> context_used_tokens;
  std::optional<int64_t> context_window_tokens;
  // The whole `update` object, kept for logging what we could not use.
  std::optional<json::JsonElement> raw;

  bool operator==(const AcpSessionUpdate&) const = default;
};

std::string_view AcpUpdateKindName(AcpUpdateKind kind);
// Lists the members in declaration order, for test failures and logs.
std::string ToString(const AcpSessionUpdate& update);

class AcpUpdateReducer {
 public:
  // `update` is the value under a notification's `params.update`; any shape
  // is accepted, and one that is not an update we know reduces to kUnknown
  // with the value kept in `raw`.
  static AcpSessionUpdate Reduce(const json::JsonElement& update);
};

// Tool kinds the server knows; anything else an agent invents becomes "other".
class AcpToolKind {
 public:
  static std::optional<std::string> Normalize(const std::optional<std::string>& kind);
};

class AcpEventTranslator {
 public:
  static std::optional<AcpEventEnvelope> Translate(const AcpSessionUpdate& update, int64_t seq,
                                                   std::string_view timestamp_iso,
                                                   const std::optional<std::string>& text_override,
                                                   const Logger* logger, bool log_full,
                                                   const std::optional<std::string>& model);

  static bool IsTerminalToolStatus(const std::optional<std::string>& status);

  struct RepositoryFacts {
    std::string owner;
    std::string name;
    std::optional<std::string> remote_url;
    std::optional<std::string> branch;
  };

  static AcpEventEnvelope BuildSessionStarted(int64_t seq, std::string_view timestamp_iso,
                                              const std::optional<std::string>& cwd,
                                              const std::optional<std::string>& model,
                                              const std::optional<std::string>& raw_session_id,
                                              const std::optional<std::string>& session_mode,
                                              const std::optional<RepositoryFacts>& repository);
  static AcpEventEnvelope BuildUserMessage(int64_t seq, std::string_view timestamp_iso, std::string_view text);
};

// A subagent's start or end, as a vendor's own notification reader reports
// it; the runtime emits it as a "subagent_started" or "subagent_completed"
// envelope.
struct AcpSubagentSignal {
  bool started = false;  // false: ended
  std::string child_session_id;
  std::optional<std::string> agent_id;
  std::optional<std::string> agent_type;

  bool operator==(const AcpSubagentSignal&) const = default;
};

class AcpAvailableCommands {
 public:
  // The slash commands of an "available_commands_update"; empty for any
  // other shape.
  static std::vector<HostedAgentCommand> Extract(const std::optional<json::JsonElement>& update);
};

// The token counts an agent reports in its answer to "session/prompt".
class AcpPromptUsage {
 public:
  // `result` is the response's raw result; `model` the session's resolved
  // model, used when the result names none. Empty, one or several envelopes.
  static std::vector<AcpEventEnvelope> Read(const std::optional<json::JsonElement>& result,
                                            const std::optional<std::string>& model);
  static AcpEventEnvelope Envelope(const std::optional<std::string>& model, std::optional<int64_t> input,
                                   std::optional<int64_t> cached_read, std::optional<int64_t> cached_write,
                                   std::optional<int64_t> output, std::optional<int64_t> reasoning);
};

}  // namespace drav
