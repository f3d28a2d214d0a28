#include "daemon/vendors/pi/pi_rpc.h"

#include <utility>

#include "core/base/unicode_space.h"
#include "core/base/utf16_length.h"
#include "core/json/element_access.h"
#include "core/json/json.h"
#include "core/json/writer.h"

namespace drav {
namespace {

using json::JsonElement;
using json::MemberViews;

std::string PiLine(const std::vector<std::pair<std::string_view, std::string_view>>& strings,
                   std::optional<std::pair<std::string_view, bool>> flag = std::nullopt) {
  json::Writer writer(json::ContextOptions());
  writer.BeginObject();
  for (const auto& [name, value] : strings) {
    writer.Name(name);
    writer.String(value);
  }
  if (flag) {
    writer.Name(flag->first);
    writer.Bool(flag->second);
  }
  writer.EndObject();
  return std::string(writer.text());
}

AcpEventEnvelope PiEnvelope(std::string kind) {
  AcpEventEnvelope envelope;
  envelope.contract_version = 1;
  envelope.kind = std::move(kind);
  return envelope;
}

AcpEventEnvelope PiNote(std::string text, std::optional<std::string> model = std::nullopt) {
  AcpEventEnvelope note = PiEnvelope("system_note");
  note.text = std::move(text);
  note.model = std::move(model);
  return note;
}

// The "text" strings of the elements of `items` that are objects of type
// "text", joined.
std::string PiJoinedTexts(const std::vector<MemberViews>& items) {
  std::string joined;
  for (const MemberViews& item : items) {
    if (!item.IsObject() || item.String("type") != "text") continue;
    if (std::optional<std::string> text = item.String("text")) joined += *text;
  }
  return joined;
}

std::vector<AcpEventEnvelope> PiAssistantEnvelopes(const MemberViews& message,
                                                   const std::optional<std::string>& fallback_model) {
  std::vector<AcpEventEnvelope> out;
  const std::optional<std::string> model = message.String("model") ? message.String("model") : fallback_model;
  if (std::optional<std::vector<MemberViews>> content = message.Elements("content")) {
    for (const MemberViews& item : *content) {
      if (!item.IsObject()) continue;
      const std::optional<std::string> type = item.String("type");
      if (type == "text" || type == "thinking") {
        std::optional<std::string> text = item.String(*type);
        if (!text) continue;
        AcpEventEnvelope envelope = PiEnvelope(*type == "text" ? "assistant_text" : "assistant_thinking");
        envelope.text = std::move(text);
        envelope.model = model;
        out.push_back(std::move(envelope));
      } else if (type == "toolCall") {
        AcpEventEnvelope call = PiEnvelope("tool_call");
        call.tool_call_id = item.String("id");
        call.tool_name = item.String("name");
        if (std::optional<std::string_view> arguments = item.Find("arguments");
            arguments && MemberViews::KindOfValue(*arguments) == JsonElement::Kind::kObject) {
          call.tool_input_json = std::string(*arguments);
        }
        call.model = model;
        out.push_back(std::move(call));
      }
    }
  }
  if (message.String("stopReason") == "error") {
    const std::optional<std::string> detail = message.String("errorMessage");
    out.push_back(PiNote(detail && !detail->empty() ? PiRpc::Cap("Pi turn failed: " + *detail)
                                                    : std::string("Pi turn failed (no error detail from Pi)."),
                         model));
  }
  if (std::optional<std::string_view> usage_text = message.Find("usage");
      usage_text && MemberViews::KindOfValue(*usage_text) == JsonElement::Kind::kObject) {
    const MemberViews usage = message.Object("usage");
    AcpEventEnvelope context = PiEnvelope("usage");
    context.context_used_tokens = usage.WholeNumber("input");
    context.model = model;
    out.push_back(std::move(context));
    const int64_t input = usage.WholeNumber("input").value_or(0);
    const int64_t cache_read = usage.WholeNumber("cacheRead").value_or(0);
    const int64_t cache_write = usage.WholeNumber("cacheWrite").value_or(0);
    const int64_t output = usage.WholeNumber("output").value_or(0);
    const int64_t total_input = input + cache_read + cache_write;
    if (total_input > 0 || output > 0) {
      AcpEventEnvelope tokens = PiEnvelope("token_usage");
      tokens.usage_input_tokens = total_input;
      tokens.usage_cached_input_tokens = cache_read;
      tokens.usage_cache_write_input_tokens = cache_write;
      tokens.usage_output_tokens = output;
      tokens.model = model;
      out.push_back(std::move(tokens));
    }
  }
  return out;
}

std::vector<AcpEventEnvelope> PiUserEnvelopes(const MemberViews& message) {
  const std::optional<std::string_view> content = message.Find("content");
  if (!content) return {};
  AcpEventEnvelope user = PiEnvelope("user_message");
  switch (MemberViews::KindOfValue(*content)) {
    case JsonElement::Kind::kString:
      user.text = MemberViews::StringOfValue(*content);
      break;
    case JsonElement::Kind::kArray:
      user.text = PiJoinedTexts(message.Elements("content").value_or(std::vector<MemberViews>{}));
      break;
    default:
      return {};
  }
  return {std::move(user)};
}

std::vector<AcpEventEnvelope> PiMessageEnvelopes(const MemberViews& root,
                                                 const std::optional<std::string>& fallback_model) {
  const MemberViews message = root.Object("message");
  if (!message.IsObject()) return {};
  const std::optional<std::string> role = message.String("role");
  if (role == "assistant") return PiAssistantEnvelopes(message, fallback_model);
  if (role == "user") return PiUserEnvelopes(message);
  return {};
}

std::optional<std::string> PiResultText(const MemberViews& parent, std::string_view result) {
  switch (MemberViews::KindOfValue(result)) {
    case JsonElement::Kind::kString:
      return MemberViews::StringOfValue(result);
    case JsonElement::Kind::kNull:
      return std::nullopt;
    case JsonElement::Kind::kObject: {
      const MemberViews object = parent.At(result);
      if (std::optional<std::vector<MemberViews>> content = object.Elements("content")) return PiJoinedTexts(*content);
      break;
    }
    default:
      break;
  }
  return std::string(result);
}

std::vector<AcpEventEnvelope> PiToolResultEnvelopes(const MemberViews& root) {
  AcpEventEnvelope result = PiEnvelope("tool_result");
  result.tool_call_id = root.String("toolCallId");
  if (std::optional<std::string_view> is_error = root.Find("isError")) {
    result.tool_is_error = *is_error == "true";
  }
  if (std::optional<std::string_view> raw = root.Find("result")) result.tool_result = PiResultText(root, *raw);
  return {std::move(result)};
}

std::vector<AcpEventEnvelope> PiExtensionErrorEnvelopes(const MemberViews& root) {
  std::optional<std::string> error = root.String("error");
  if (!error) return {};
  return {PiNote(PiRpc::Cap(*error))};
}

std::vector<AcpEventEnvelope> PiExtensionUiEnvelopes(const MemberViews& root) {
  if (root.String("method") != "notify") return {};
  std::optional<std::string> message = root.String("message");
  if (!message || message->empty()) return {};
  return {PiNote(PiRpc::Cap(*message))};
}

}  // namespace

std::optional<PiRpcFrame> PiRpc::TryParseLine(std::string_view line) {
  if (IsBlankText(line)) return std::nullopt;
  while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  Result<JsonElement> parsed = json::ParseElement(line, json::VendorInputOptions());
  if (!parsed || parsed->kind() != JsonElement::Kind::kObject) return std::nullopt;
  PiRpcFrame frame;
  {
    const MemberViews members(*parsed);
    frame.type = members.String("type").value_or("");
    frame.id = members.String("id");
    if (std::optional<std::string_view> success = members.Find("success")) {
      if (*success == "true") frame.success = true;
      if (*success == "false") frame.success = false;
    }
  }
  frame.kind = frame.type.empty()         ? PiRpcFrameKind::kUnknown
               : frame.type == "response" ? PiRpcFrameKind::kResponse
                                          : PiRpcFrameKind::kEvent;
  frame.root = std::move(*parsed);
  return frame;
}

std::string PiRpc::PromptCommand(std::string_view id, std::string_view message) {
  return PiLine({{"id", id}, {"type", "prompt"}, {"message", message}, {"streamingBehavior", "followUp"}});
}
std::string PiRpc::AbortCommand(std::string_view id) { return PiLine({{"id", id}, {"type", "abort"}}); }
std::string PiRpc::GetStateCommand(std::string_view id) { return PiLine({{"id", id}, {"type", "get_state"}}); }
std::string PiRpc::GetCommandsCommand(std::string_view id) { return PiLine({{"id", id}, {"type", "get_commands"}}); }
std::string PiRpc::ExtensionUiValue(std::string_view id, std::string_view value) {
  return PiLine({{"type", "extension_ui_response"}, {"id", id}, {"value", value}});
}
std::string PiRpc::ExtensionUiConfirmed(std::string_view id, bool confirmed) {
  return PiLine({{"type", "extension_ui_response"}, {"id", id}}, std::pair{std::string_view("confirmed"), confirmed});
}
std::string PiRpc::ExtensionUiCancelled(std::string_view id) {
  return PiLine({{"type", "extension_ui_response"}, {"id", id}}, std::pair{std::string_view("cancelled"), true});
}

std::string PiRpc::Cap(std::string_view text) { return std::string(Utf16Prefix(text, kNoteLimit)); }

std::vector<AcpEventEnvelope> PiRpc::ToEnvelopes(const PiRpcFrame& frame,
                                                 const std::optional<std::string>& fallback_model) {
  if (frame.kind != PiRpcFrameKind::kEvent) return {};
  if (frame.type == "message_end") return TranslateMessageEnd(frame.root, fallback_model);
  if (frame.type == "tool_execution_end") return TranslateToolExecutionEnd(frame.root);
  if (frame.type == "extension_error") return TranslateExtensionError(frame.root);
  if (frame.type == "extension_ui_request") return TranslateExtensionUiRequest(frame.root);
  return {};
}

std::vector<AcpEventEnvelope> PiRpc::TranslateMessageEnd(const JsonElement& root,
                                                         const std::optional<std::string>& fallback_model) {
  return PiMessageEnvelopes(MemberViews(root), fallback_model);
}
std::vector<AcpEventEnvelope> PiRpc::TranslateAssistantMessage(const JsonElement& message,
                                                               const std::optional<std::string>& fallback_model) {
  return PiAssistantEnvelopes(MemberViews(message), fallback_model);
}
std::vector<AcpEventEnvelope> PiRpc::TranslateUserMessage(const JsonElement& message) {
  return PiUserEnvelopes(MemberViews(message));
}
std::vector<AcpEventEnvelope> PiRpc::TranslateToolExecutionEnd(const JsonElement& root) {
  return PiToolResultEnvelopes(MemberViews(root));
}
std::vector<AcpEventEnvelope> PiRpc::TranslateExtensionError(const JsonElement& root) {
  return PiExtensionErrorEnvelopes(MemberViews(root));
}
std::vector<AcpEventEnvelope> PiRpc::TranslateExtensionUiRequest(const JsonElement& root) {
  return PiExtensionUiEnvelopes(MemberViews(root));
}

std::optional<std::string> PiRpc::ExtractToolResultText(std::string_view result) {
  Result<JsonElement> parsed = json::ParseElement(result, json::VendorInputOptions());
  if (!parsed) return std::string(result);
  return PiResultText(MemberViews(*parsed), parsed->text());
}

std::vector<HostedAgentCommand> PiRpc::ExtractCommands(const PiRpcFrame& response) {
  if (response.success != true) return {};
  const MemberViews root(response.root);
  std::optional<std::vector<MemberViews>> commands = root.Object("data").Elements("commands");
  std::vector<HostedAgentCommand> out;
  if (!commands) return out;
  for (const MemberViews& entry : *commands) {
    std::optional<std::string> name = entry.String("name");
    if (!entry.IsObject() || !name || name->empty()) continue;
    out.push_back(HostedAgentCommand{.name = std::move(name), .description = entry.String("description")});
  }
  return out;
}

}  // namespace drav
