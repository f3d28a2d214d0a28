#pragma once

// The line protocol of `pi --mode rpc`: one JSON object per line each way.
// TryParseLine classifies a line Pi wrote; the builders write the lines the
// daemon sends (compact, members in the order Pi's readers were written
// against: commands put "id" before "type", answers to Pi's dialogs put
// "type" before "id"); ToEnvelopes translates an event into the transcript
// envelopes the ACP runtimes also emit. Stateless and thread-safe.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/contracts/agent_lifecycle_records.h"
#include "core/contracts/relay_records.h"
#include "core/json/values.h"

namespace drav {

enum class PiRpcFrameKind { kResponse, kEvent, kUnknown };

struct PiRpcFrame {
  PiRpcFrameKind kind = PiRpcFrameKind::kUnknown;
  // The line's "type"; empty when it has none (or it is no string).
  std::string type;
  // The line's "id" when it is a string.
  std::optional<std::string> id;
  // The line's "success" when it is a boolean.
  std::optional<bool> success;
  // The whole line's object.
  json::JsonElement root;

  bool operator==(const PiRpcFrame&) const = default;
};

class PiRpc {
 public:
  // Notes made of Pi's own texts are cut to this many UTF-16 units.
  static constexpr size_t kNoteLimit = 500;

  // None for a blank line, a line that is not JSON, or JSON that is no
  // object; never fails otherwise.
  static std::optional<PiRpcFrame> TryParseLine(std::string_view line);

  static std::string PromptCommand(std::string_view id, std::string_view message);
  static std::string AbortCommand(std::string_view id);
  static std::string GetStateCommand(std::string_view id);
  static std::string GetCommandsCommand(std::string_view id);
  static std::string ExtensionUiValue(std::string_view id, std::string_view value);
  static std::string ExtensionUiConfirmed(std::string_view id, bool confirmed);
  static std::string ExtensionUiCancelled(std::string_view id);

  // The first kNoteLimit UTF-16 units of `text` (a surrogate pair is never
  // split).
  static std::string Cap(std::string_view text);

  // The envelopes of an event frame (none for other frames); `fallback_model`
  // stands for an assistant message that names no model.
  static std::vector<AcpEventEnvelope> ToEnvelopes(const PiRpcFrame& frame,
                                                   const std::optional<std::string>& fallback_model);
  static std::vector<AcpEventEnvelope> TranslateMessageEnd(const json::JsonElement& root,
                                                           const std::optional<std::string>& fallback_model);
  static std::vector<AcpEventEnvelope> TranslateAssistantMessage(const json::JsonElement& message,
                                                                 const std::optional<std::string>& fallback_model);
  static std::vector<AcpEventEnvelope> TranslateUserMessage(const json::JsonElement& message);
  static std::vector<AcpEventEnvelope> TranslateToolExecutionEnd(const json::JsonElement& root);
  static std::vector<AcpEventEnvelope> TranslateExtensionError(const json::JsonElement& root);
  static std::vector<AcpEventEnvelope> TranslateExtensionUiRequest(const json::JsonElement& root);
  // The text of a tool's `result` value (its JSON text): a string as it is,
  // null as none, an object's "content" texts joined, anything else as Pi
  // wrote it.
  static std::optional<std::string> ExtractToolResultText(std::string_view result);

  // The name and description of each entry of a successful get_commands
  // answer's data.commands; empty for a refused answer.
  static std::vector<HostedAgentCommand> ExtractCommands(const PiRpcFrame& response);
};

}  // namespace drav
