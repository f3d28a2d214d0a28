#include "daemon/acp/acp_event_translator.h"

#include <array>
#include <limits>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "core/base/ascii_text.h"
#include "core/base/utf16_length.h"
#include "daemon/acp/acp_connection.h"

namespace drav {
namespace {

constexpr LogMessage kLogUnknownUpdateFull{971878721, LogLevel::kDebug, "LogUnknownUpdateFull",
                                           "ACP: dropping unrecognized session/update kind (Unknown); Raw={Raw}"};
constexpr LogMessage kLogUnknownUpdateShape{
    1120469585, LogLevel::kDebug, "LogUnknownUpdateShape",
    "ACP: dropping unrecognized session/update kind (Unknown); RawLength={RawLength} chars"};

bool IsBlank(const std::optional<std::string>& text) { return !text || TrimAscii(*text).empty(); }

const boost::json::value* Member(const boost::json::object& object, std::string_view name) {
  return object.if_contains(name);
}

std::optional<std::string> StringMember(const boost::json::object& object, std::string_view name) {
  const boost::json::value* value = Member(object, name);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string(value->get_string());
}

std::optional<std::string> ObjectText(const boost::json::object& object, std::string_view name) {
  const boost::json::value* value = Member(object, name);
  if (value == nullptr || !value->is_object()) return std::nullopt;
  return boost::json::serialize(*value);
}

// A count given as a JSON integer that fits 64 bits.
std::optional<int64_t> IntegerMember(const boost::json::object& object, std::string_view name) {
  const boost::json::value* value = Member(object, name);
  if (value == nullptr) return std::nullopt;
  if (value->is_int64()) return value->get_int64();
  if (value->is_uint64() && value->get_uint64() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return static_cast<int64_t>(value->get_uint64());
  }
  return std::nullopt;
}

const boost::json::object* ObjectMember(const boost::json::object& object, std::string_view name) {
  const boost::json::value* value = Member(object, name);
  return value != nullptr && value->is_object() ? &value->get_object() : nullptr;
}

// A count given as any JSON number; a fraction or a value outside 64 bits is no count.
std::optional<int64_t> Int64Member(const boost::json::object& object, std::string_view name) {
  const boost::json::value* value = Member(object, name);
  if (value == nullptr) return std::nullopt;
  if (value->is_int64()) return value->get_int64();
  if (value->is_uint64()) {
    if (value->get_uint64() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(value->get_uint64());
  }
  if (value->is_double()) {
    const double d = value->get_double();
    // 2^63 is exactly representable; anything at or above it does not fit.
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0) || d != static_cast<double>(static_cast<int64_t>(d))) {
      return std::nullopt;
    }
    return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

std::optional<std::string> ContentText(const boost::json::object& update) {
  const boost::json::value* content = Member(update, "content");
  if (content == nullptr || !content->is_object()) return std::nullopt;
  return StringMember(content->get_object(), "text");
}

// The text blocks of the update's content, else its raw output as JSON.
std::optional<std::string> ToolResultText(const boost::json::object& update) {
  if (const boost::json::value* content = Member(update, "content"); content != nullptr && content->is_array()) {
    std::optional<std::string> joined;
    for (const boost::json::value& element : content->get_array()) {
      if (!element.is_object()) continue;
      const boost::json::object& block = element.get_object();
      const std::optional<std::string> type = StringMember(block, "type");
      if (type != "content") continue;
      const boost::json::value* inner = Member(block, "content");
      if (inner == nullptr || !inner->is_object()) continue;
      std::optional<std::string> text = StringMember(inner->get_object(), "text");
      if (!text) continue;
      if (joined) {
        joined->append("\n").append(*text);
      } else {
        joined = std::move(text);
      }
    }
    if (joined) return joined;
  }
  return ObjectText(update, "rawOutput");
}

std::optional<boost::json::value> ParseValue(const json::JsonElement& element) {
  if (!element.IsDefined()) return std::nullopt;
  boost::system::error_code error;
  boost::json::value value = boost::json::parse(element.text(), error);
  if (error) return std::nullopt;
  return value;
}

AcpEventEnvelope NewEnvelope(std::string kind, int64_t seq) {
  AcpEventEnvelope envelope;
  envelope.contract_version = 1;
  envelope.seq = seq;
  envelope.kind = std::move(kind);
  return envelope;
}

void LogUnknown(const AcpSessionUpdate& update, const Logger* logger, bool log_full) {
  if (logger == nullptr || !logger->IsEnabled(LogLevel::kDebug)) return;
  const std::string_view raw = update.raw ? update.raw->text() : std::string_view();
  if (log_full) {
    logger->Log(kLogUnknownUpdateFull, AcpDebugFrameLog::Cap(raw));
  } else {
    logger->Log(kLogUnknownUpdateShape, Utf16Length(raw));
  }
}

}  // namespace

std::string_view AcpUpdateKindName(AcpUpdateKind kind) {
  switch (kind) {
    case AcpUpdateKind::kAgentMessageChunk: return "AgentMessageChunk";
    case AcpUpdateKind::kAgentThoughtChunk: return "AgentThoughtChunk";
    case AcpUpdateKind::kToolCall: return "ToolCall";
    case AcpUpdateKind::kToolCallUpdate: return "ToolCallUpdate";
    case AcpUpdateKind::kPlan: return "Plan";
    case AcpUpdateKind::kAvailableCommands: return "AvailableCommands";
    case AcpUpdateKind::kSessionInfo: return "SessionInfo";
    case AcpUpdateKind::kUsageUpdate: return "UsageUpdate";
    case AcpUpdateKind::kUnknown: return "Unknown";
  }
  return "Unknown";
}

std::string ToString(const AcpSessionUpdate& u) {
  const auto text = [](const std::optional<std::string>& value) { return value ? "\"" + *value + "\"" : "null"; };
  const auto number = [](const std::optional<int64_t>& value) { return value ? std::to_string(*value) : "null"; };
  return fmt::format(
      "AcpSessionUpdate {{ Kind = {}, Text = {}, Title = {}, ToolCallId = {}, ToolTitle = {}, ToolKind = {}, "
      "ToolStatus = {}, ToolInputJson = {}, ToolResultText = {}, ToolIsError = {}, ContextUsedTokens = {}, "
      "ContextWindowTokens = {}, Raw = {} }}",
      AcpUpdateKindName(u.kind), text(u.text), text(u.title), text(u.tool_call_id), text(u.tool_title),
      text(u.tool_kind), text(u.tool_status), text(u.tool_input_json), text(u.tool_result_text), u.tool_is_error,
      number(u.context_used_tokens), number(u.context_window_tokens),
      u.raw ? std::string(u.raw->text()) : std::string("null"));
}

AcpSessionUpdate AcpUpdateReducer::Reduce(const json::JsonElement& update) {
  AcpSessionUpdate reduced;
  if (update.IsDefined()) reduced.raw = update;
  const std::optional<boost::json::value> parsed = ParseValue(update);
  if (!parsed || !parsed->is_object()) return reduced;
  const boost::json::object& object = parsed->get_object();
  const std::optional<std::string> kind = StringMember(object, "sessionUpdate");
  if (!kind) return reduced;

  if (*kind == "agent_message_chunk" || *kind == "agent_thought_chunk") {
    reduced.kind = *kind == "agent_message_chunk" ? AcpUpdateKind::kAgentMessageChunk
                                                  : AcpUpdateKind::kAgentThoughtChunk;
    reduced.text = ContentText(object);
  } else if (*kind == "tool_call") {
    reduced.kind = AcpUpdateKind::kToolCall;
    reduced.tool_call_id = StringMember(object, "toolCallId");
    reduced.tool_title = StringMember(object, "title");
    reduced.tool_kind = StringMember(object, "kind");
    reduced.tool_status = StringMember(object, "status");
    reduced.tool_input_json = ObjectText(object, "rawInput");
  } else if (*kind == "tool_call_update") {
    reduced.kind = AcpUpdateKind::kToolCallUpdate;
    reduced.tool_call_id = StringMember(object, "toolCallId");
    reduced.tool_status = StringMember(object, "status");
    reduced.tool_input_json = ObjectText(object, "rawInput");
    reduced.tool_result_text = ToolResultText(object);
    reduced.tool_is_error = reduced.tool_status == "failed";
  } else if (*kind == "plan") {
    reduced.kind = AcpUpdateKind::kPlan;
  } else if (*kind == "available_commands_update") {
    reduced.kind = AcpUpdateKind::kAvailableCommands;
  } else if (*kind == "session_info_update") {
    reduced.kind = AcpUpdateKind::kSessionInfo;
    reduced.title = StringMember(object, "title");
  } else if (*kind == "usage_update") {
    const std::optional<int64_t> used = Int64Member(object, "used");
    const std::optional<int64_t> size = Int64Member(object, "size");
    if (used && size && *used > 0 && *size > 0) {
      reduced.kind = AcpUpdateKind::kUsageUpdate;
      reduced.context_used_tokens = used;
      reduced.context_window_tokens = size;
    }
  }
  return reduced;
}

std::optional<std::string> AcpToolKind::Normalize(const std::optional<std::string>& kind) {
  static constexpr std::array<std::string_view, 10> kKnown = {"read",    "edit",  "delete", "move",        "search",
                                                               "execute", "think", "fetch",  "switch_mode", "other"};
  if (IsBlank(kind)) return std::nullopt;
  for (std::string_view known : kKnown) {
    if (*kind == known) return *kind;
  }
  return "other";
}

bool AcpEventTranslator::IsTerminalToolStatus(const std::optional<std::string>& status) {
  return status == "completed" || status == "failed";
}

std::optional<AcpEventEnvelope> AcpEventTranslator::Translate(const AcpSessionUpdate& update, int64_t seq,
                                                              std::string_view timestamp_iso,
                                                              const std::optional<std::string>& text_override,
                                                              const Logger* logger, bool log_full,
                                                              const std::optional<std::string>& model) {
  const auto make = [&](std::string kind) {
    AcpEventEnvelope envelope = NewEnvelope(std::move(kind), seq);
    envelope.timestamp_iso = std::string(timestamp_iso);
    return envelope;
  };
  switch (update.kind) {
    case AcpUpdateKind::kAgentMessageChunk:
    case AcpUpdateKind::kAgentThoughtChunk: {
      AcpEventEnvelope envelope =
          make(update.kind == AcpUpdateKind::kAgentMessageChunk ? "assistant_text" : "assistant_thinking");
      envelope.text = text_override ? text_override : update.text;
      return envelope;
    }
    case AcpUpdateKind::kToolCall: {
      AcpEventEnvelope envelope = make("tool_call");
      envelope.tool_call_id = update.tool_call_id;
      envelope.tool_name = update.tool_title;
      envelope.tool_input_json = update.tool_input_json;
      envelope.tool_kind = AcpToolKind::Normalize(update.tool_kind);
      return envelope;
    }
    case AcpUpdateKind::kToolCallUpdate: {
      if (!IsTerminalToolStatus(update.tool_status) || !update.tool_result_text) return std::nullopt;
      AcpEventEnvelope envelope = make("tool_result");
      envelope.tool_call_id = update.tool_call_id;
      envelope.tool_result = update.tool_result_text;
      envelope.tool_is_error = update.tool_is_error;
      return envelope;
    }
    case AcpUpdateKind::kPlan:
    case AcpUpdateKind::kAvailableCommands:
      return std::nullopt;
    case AcpUpdateKind::kSessionInfo: {
      if (IsBlank(update.title)) return std::nullopt;
      AcpEventEnvelope envelope = make("session_title");
      envelope.text = update.title;
      return envelope;
    }
    case AcpUpdateKind::kUsageUpdate: {
      AcpEventEnvelope envelope = make("usage");
      envelope.model = model;
      envelope.context_used_tokens = update.context_used_tokens;
      envelope.context_window_tokens = update.context_window_tokens;
      return envelope;
    }
    case AcpUpdateKind::kUnknown:
      break;
  }
  LogUnknown(update, logger, log_full);
  return std::nullopt;
}

AcpEventEnvelope AcpEventTranslator::BuildSessionStarted(int64_t seq, std::string_view timestamp_iso,
                                                         const std::optional<std::string>& cwd,
                                                         const std::optional<std::string>& model,
                                                         const std::optional<std::string>& raw_session_id,
                                                         const std::optional<std::string>& session_mode,
                                                         const std::optional<RepositoryFacts>& repository) {
  AcpEventEnvelope envelope = NewEnvelope("session_started", seq);
  envelope.timestamp_iso = std::string(timestamp_iso);
  envelope.cwd = cwd;
  envelope.model = model;
  envelope.raw_session_id = raw_session_id;
  envelope.session_mode = session_mode;
  if (repository) {
    envelope.repo_owner = repository->owner;
    envelope.repo_name = repository->name;
    envelope.repo_remote_url = repository->remote_url;
    envelope.repo_branch = repository->branch;
  }
  return envelope;
}

AcpEventEnvelope AcpEventTranslator::BuildUserMessage(int64_t seq, std::string_view timestamp_iso,
                                                      std::string_view text) {
  AcpEventEnvelope envelope = NewEnvelope("user_message", seq);
  envelope.timestamp_iso = std::string(timestamp_iso);
  envelope.text = std::string(text);
  return envelope;
}

std::vector<HostedAgentCommand> AcpAvailableCommands::Extract(const std::optional<json::JsonElement>& update) {
  std::vector<HostedAgentCommand> commands;
  if (!update) return commands;
  const std::optional<boost::json::value> parsed = ParseValue(*update);
  if (!parsed || !parsed->is_object()) return commands;
  const boost::json::value* list = Member(parsed->get_object(), "availableCommands");
  if (list == nullptr || !list->is_array()) return commands;
  for (const boost::json::value& element : list->get_array()) {
    if (!element.is_object()) continue;
    std::optional<std::string> name = StringMember(element.get_object(), "name");
    if (IsBlank(name)) continue;
    HostedAgentCommand command;
    command.name = std::move(name);
    std::optional<std::string> description = StringMember(element.get_object(), "description");
    if (!IsBlank(description)) command.description = std::move(description);
    commands.push_back(std::move(command));
  }
  return commands;
}

AcpEventEnvelope AcpPromptUsage::Envelope(const std::optional<std::string>& model, std::optional<int64_t> input,
                                          std::optional<int64_t> cached_read, std::optional<int64_t> cached_write,
                                          std::optional<int64_t> output, std::optional<int64_t> reasoning) {
  AcpEventEnvelope envelope = NewEnvelope("token_usage", 0);
  envelope.model = model;
  envelope.usage_input_tokens = input;
  envelope.usage_cached_input_tokens = cached_read;
  envelope.usage_cache_write_input_tokens = cached_write;
  envelope.usage_output_tokens = output;
  envelope.usage_reasoning_tokens = reasoning;
  return envelope;
}

std::vector<AcpEventEnvelope> AcpPromptUsage::Read(const std::optional<json::JsonElement>& result,
                                                   const std::optional<std::string>& model) {
  std::vector<AcpEventEnvelope> envelopes;
  if (!result) return envelopes;
  const std::optional<boost::json::value> parsed = ParseValue(*result);
  if (!parsed || !parsed->is_object()) return envelopes;
  const boost::json::object& object = parsed->get_object();

  std::vector<const boost::json::object*> entries;
  if (const boost::json::object* meta = ObjectMember(object, "_meta")) {
    if (const boost::json::object* quota = ObjectMember(*meta, "quota")) {
      if (const boost::json::value* list = Member(*quota, "model_usage"); list != nullptr && list->is_array()) {
        for (const boost::json::value& element : list->get_array()) {
          if (!element.is_object()) continue;
          const std::optional<std::string> name = StringMember(element.get_object(), "model");
          if (name && !name->empty()) entries.push_back(&element.get_object());
        }
      }
    }
  }
  const auto entry_envelope = [](const boost::json::object& entry) {
    std::optional<int64_t> input;
    std::optional<int64_t> output;
    if (const boost::json::object* count = ObjectMember(entry, "token_count")) {
      input = IntegerMember(*count, "input_tokens");
      output = IntegerMember(*count, "output_tokens");
    }
    return Envelope(StringMember(entry, "model"), input, std::nullopt, std::nullopt, output, std::nullopt);
  };
  const boost::json::object* usage = ObjectMember(object, "usage");
  if (entries.size() >= 2 || (entries.size() == 1 && usage == nullptr)) {
    for (const boost::json::object* entry : entries) envelopes.push_back(entry_envelope(*entry));
    return envelopes;
  }
  if (usage == nullptr) return envelopes;

  const std::optional<std::string> usage_model = entries.size() == 1 ? StringMember(*entries[0], "model") : model;
  if (!usage_model || usage_model->empty()) return envelopes;
  std::optional<int64_t> input = IntegerMember(*usage, "inputTokens");
  const std::optional<int64_t> output = IntegerMember(*usage, "outputTokens");
  const int64_t cached_read = IntegerMember(*usage, "cachedReadTokens").value_or(0);
  const int64_t cached_write = IntegerMember(*usage, "cachedWriteTokens").value_or(0);
  const std::optional<int64_t> total = IntegerMember(*usage, "totalTokens");
  const std::optional<int64_t> thought = IntegerMember(*usage, "thoughtTokens");
  // Some vendors count cached tokens outside the input; the total tells
  // which. Sums that overflow are no evidence either way.
  int64_t cached = 0;
  int64_t all = 0;
  int64_t adjusted = 0;
  if (input && total && !__builtin_add_overflow(cached_read, cached_write, &cached) && cached >= 1 &&
      !__builtin_add_overflow(cached, output.value_or(0), &all) && !__builtin_add_overflow(all, *input, &all) &&
      *total >= all && !__builtin_add_overflow(*input, cached, &adjusted)) {
    input = adjusted;
  }
  envelopes.push_back(Envelope(usage_model, input, cached_read, cached_write, output, thought));
  return envelopes;
}

}  // namespace drav
