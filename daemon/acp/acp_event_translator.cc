/*
 * Turns JSON that an agent sends into event envelopes, treating a missing or unusable member as
 * absent and not as an error. Reduce sorts a session update into a kind and picks out its fields,
 * and Translate then works from that reduced form alone, giving one envelope or none. Slash
 * commands and prompt token counts take their own path: Extract and Read go straight from JSON to
 * a vector, which is empty when nothing usable is found. No state is kept between calls, so the
 * only order that matters is Reduce before Translate.
 */
#include "daemon/acp/acp_event_translator.h"

#include <array>

#include <fmt/format.h>

#include "core/base/ascii_text.h"
#include "core/base/utf16_length.h"
#include "core/json/element_access.h"
#include "daemon/acp/acp_connection.h"

namespace drav {
namespace {

constexpr LogMessage kLogUnknownUpdateFull{971878721, LogLevel::kDebug, "LogUnknownUpdateFull",
                                           "ACP: dropping unrecognized session/update kind (Unknown); Raw={Raw}"};
constexpr LogMessage kLogUnknownUpdateShape{
    1120469585, LogLevel::kDebug, "LogUnknownUpdateShape",
    "ACP: dropping unrecognized session/update kind (Unknown); RawLength={RawLength} chars"};

using json::JsonElement;
using json::JsonObject;

// A missing member gives none, just as a failed conversion does, so callers handle both cases with
// one test. The other member helpers below work the same way.
std::optional<std::string> StringMember(const JsonObject& object, std::string_view name) {
  const JsonElement* value = object.Find(name);
  return value != nullptr ? json::StringOf(*value) : std::nullopt;
}

std::optional<JsonObject> ObjectMember(const JsonObject& object, std::string_view name) {
  const JsonElement* value = object.Find(name);
  return value != nullptr ? json::ObjectOf(*value) : std::nullopt;
}

// The member's JSON text when it is an object, as the agent wrote it
// (numbers keep their digits).
std::optional<std::string> ObjectText(const JsonObject& object, std::string_view name) {
  const JsonElement* value = object.Find(name);
  // The kind is checked first because text() alone would also give the JSON of a string, number or
  // array.
  if (value == nullptr || value->kind() != JsonElement::Kind::kObject) return std::nullopt;
  return std::string(value->text());
}

// A count given as a JSON integer that fits 64 bits.
std::optional<int64_t> IntegerMember(const JsonObject& object, std::string_view name) {
  const JsonElement* value = object.Find(name);
  return value != nullptr ? json::Int64Of(*value) : std::nullopt;
}

// A count given as any JSON number; a fraction or a value outside 64 bits is no count.
std::optional<int64_t> Int64Member(const JsonObject& object, std::string_view name) {
  const JsonElement* value = object.Find(name);
  return value != nullptr ? json::WholeNumberOf(*value) : std::nullopt;
}

std::optional<std::vector<JsonElement>> ArrayMember(const JsonObject& object, std::string_view name) {
  const JsonElement* value = object.Find(name);
  return value != nullptr ? json::ArrayOf(*value) : std::nullopt;
}

// Message chunks carry one content object here, while tool updates carry an array of blocks, which
// ToolResultText reads.
std::optional<std::string> ContentText(const JsonObject& update) {
  const std::optional<JsonObject> content = ObjectMember(update, "content");
  return content ? StringMember(*content, "text") : std::nullopt;
}

// The text blocks of the update's content, else its raw output as JSON.
std::optional<std::string> ToolResultText(const JsonObject& update) {
  // A content member that is not an array skips the loop and goes on to the raw output.
  if (const std::optional<std::vector<JsonElement>> content = ArrayMember(update, "content")) {
    // Stays none until a text is found, which keeps "no text block" apart from "a block with empty
    // text".
    std::optional<std::string> joined;
    for (const JsonElement& element : *content) {
      const std::optional<JsonObject> block = json::ObjectOf(element);
      if (!block) continue;
      const std::optional<std::string> type = StringMember(*block, "type");
      // A block without a type also compares unequal and is skipped. Blocks "a", a block of
      // another type, then "b" give "a\nb".
      if (type != "content") continue;
      const std::optional<JsonObject> inner = ObjectMember(*block, "content");
      if (!inner) continue;
      std::optional<std::string> text = StringMember(*inner, "text");
      if (!text) continue;
      if (joined) {
        joined->append("\n").append(*text);
      } else {
        joined = std::move(text);
      }
    }
    // This tests presence, not length: one block with empty text returns "" and the raw output is
    // not consulted.
    if (joined) return joined;
  }
  // Only an object counts as raw output; a plain string or an array there gives none.
  return ObjectText(update, "rawOutput");
}

// Each envelope built in this file starts here, so the contract version is set in one place. The
// timestamp is left to the caller.
AcpEventEnvelope NewEnvelope(std::string kind, int64_t seq) {
  AcpEventEnvelope envelope;
  envelope.contract_version = 1;
  envelope.seq = seq;
  envelope.kind = std::move(kind);
  return envelope;
}

void LogUnknown(const AcpSessionUpdate& update, const Logger* logger, bool log_full) {
  // Checked before the text is measured or cut, so a disabled debug level costs neither. A null
  // logger is accepted and means no logging.
  if (logger == nullptr || !logger->IsEnabled(LogLevel::kDebug)) return;
  // This view points into update.raw and is used only within this call, while the update is still
  // alive.
  const std::string_view raw = update.raw ? update.raw->text() : std::string_view();
  if (log_full) {
    logger->Log(kLogUnknownUpdateFull, AcpDebugFrameLog::Cap(raw));
  } else {
    // Without log_full only the size is logged, none of the agent's content. The size is in UTF-16
    // units, not bytes: an emoji of four UTF-8 bytes counts as 2.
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
  // Reached only for a value outside the enumeration, such as one made by a cast.
  return "Unknown";
}

std::string ToString(const AcpSessionUpdate& u) {
  // Prints an absent value as null and a present empty one as "", so the two can be told apart.
  // The content is not escaped, so the result is for reading and not for parsing.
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

// Fills only the fields that belong to the kind it finds; the others keep their defaults. Members
// that are missing do not change the kind, except for usage updates, which need both counts.
AcpSessionUpdate AcpUpdateReducer::Reduce(const json::JsonElement& update) {
  AcpSessionUpdate reduced;
  // Set before the first early return, so that an update that cannot be used still reaches the log
  // with its JSON. An undefined element leaves raw unset.
  if (update.IsDefined()) reduced.raw = update;
  const std::optional<JsonObject> parsed = json::ObjectOf(update);
  if (!parsed) return reduced;
  const JsonObject& object = *parsed;
  const std::optional<std::string> kind = StringMember(object, "sessionUpdate");
  // The kind is still kUnknown at this point, so an object that does not say what it is ends up
  // logged by Translate.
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
    // A missing status compares unequal, so the flag is true only for exactly "failed".
    reduced.tool_is_error = reduced.tool_status == "failed";
  } else if (*kind == "plan") {
    reduced.kind = AcpUpdateKind::kPlan;
  } else if (*kind == "available_commands_update") {
    // The list itself is not reduced. It remains in raw, which has the type that
    // AcpAvailableCommands::Extract takes.
    reduced.kind = AcpUpdateKind::kAvailableCommands;
  } else if (*kind == "session_info_update") {
    reduced.kind = AcpUpdateKind::kSessionInfo;
    reduced.title = StringMember(object, "title");
  } else if (*kind == "usage_update") {
    const std::optional<int64_t> used = Int64Member(object, "used");
    const std::optional<int64_t> size = Int64Member(object, "size");
    // Both counts must be present and above zero, otherwise the kind stays kUnknown and Translate
    // logs the update instead of sending it. For example, used 0 with size 200000 gives no usage
    // event.
    if (used && size && *used > 0 && *size > 0) {
      reduced.kind = AcpUpdateKind::kUsageUpdate;
      reduced.context_used_tokens = used;
      reduced.context_window_tokens = size;
    }
  }
  return reduced;
}

// Matching is exact and case-sensitive: "read" stays "read", while "Read" or an invented kind
// becomes "other". A missing or blank kind gives none, so it is not reported as "other".
std::optional<std::string> AcpToolKind::Normalize(const std::optional<std::string>& kind) {
  static constexpr std::array<std::string_view, 10> kKnown = {"read",    "edit",  "delete", "move",        "search",
                                                               "execute", "think", "fetch",  "switch_mode", "other"};
  // Must come before the loop, which dereferences kind.
  if (IsBlankOrMissing(kind)) return std::nullopt;
  for (std::string_view known : kKnown) {
    if (*kind == known) return *kind;
  }
  return "other";
}

// A missing status is not terminal, because an empty optional equals neither string.
bool AcpEventTranslator::IsTerminalToolStatus(const std::optional<std::string>& status) {
  return status == "completed" || status == "failed";
}

// Each known kind returns from inside the switch; only kUnknown breaks out and reaches the logging
// at the end. A result of none is therefore normal for plans, command lists, unfinished tool calls
// and blank titles, and those are dropped without a log line.
std::optional<AcpEventEnvelope> AcpEventTranslator::Translate(const AcpSessionUpdate& update, int64_t seq,
                                                              std::string_view timestamp_iso,
                                                              const std::optional<std::string>& text_override,
                                                              const Logger* logger, bool log_full,
                                                              const std::optional<std::string>& model) {
  // Captures by reference, which is fine because it is used only during this call. The timestamp
  // is copied into the envelope, so the caller's buffer need not outlive it.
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
      // An override wins whenever it is present, even when it is an empty string. With neither
      // text the envelope is still sent, without one.
      envelope.text = text_override ? text_override : update.text;
      return envelope;
    }
    case AcpUpdateKind::kToolCall: {
      AcpEventEnvelope envelope = make("tool_call");
      envelope.tool_call_id = update.tool_call_id;
      envelope.tool_name = update.tool_title;
      envelope.tool_input_json = update.tool_input_json;
      // Normalized here and not in Reduce, so the reduced update keeps the kind as the agent wrote
      // it.
      envelope.tool_kind = AcpToolKind::Normalize(update.tool_kind);
      return envelope;
    }
    case AcpUpdateKind::kToolCallUpdate: {
      // Needs both a final status and a result text. An "in_progress" update with text yields
      // nothing, and so does a "completed" one without text or an object as raw output.
      if (!IsTerminalToolStatus(update.tool_status) || !update.tool_result_text) return std::nullopt;
      AcpEventEnvelope envelope = make("tool_result");
      envelope.tool_call_id = update.tool_call_id;
      envelope.tool_result = update.tool_result_text;
      envelope.tool_is_error = update.tool_is_error;
      return envelope;
    }
    case AcpUpdateKind::kPlan:
    case AcpUpdateKind::kAvailableCommands:
      // Neither kind has an envelope here; available commands are read through
      // AcpAvailableCommands::Extract.
      return std::nullopt;
    case AcpUpdateKind::kSessionInfo: {
      if (IsBlankOrMissing(update.title)) return std::nullopt;
      AcpEventEnvelope envelope = make("session_title");
      envelope.text = update.title;
      return envelope;
    }
    case AcpUpdateKind::kUsageUpdate: {
      AcpEventEnvelope envelope = make("usage");
      // The model comes from the caller, since a reduced update has no model field.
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
  // Without repository facts the four repo fields keep their defaults. With them, the owner and
  // name are set, while the remote URL and branch may still be absent.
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
  // Set even when the text is empty, unlike a session title, which is dropped when blank.
  envelope.text = std::string(text);
  return envelope;
}

// Goes by the availableCommands array alone and does not look at "sessionUpdate". Commands keep
// the agent's order, and repeated names are kept.
std::vector<HostedAgentCommand> AcpAvailableCommands::Extract(const std::optional<json::JsonElement>& update) {
  std::vector<HostedAgentCommand> commands;
  if (!update) return commands;
  const std::optional<JsonObject> parsed = json::ObjectOf(*update);
  if (!parsed) return commands;
  const std::optional<std::vector<JsonElement>> list = ArrayMember(*parsed, "availableCommands");
  if (!list) return commands;
  for (const JsonElement& element : *list) {
    const std::optional<JsonObject> entry = json::ObjectOf(element);
    if (!entry) continue;
    std::optional<std::string> name = StringMember(*entry, "name");
    // One bad entry is skipped without losing the rest. The test has to precede the move below,
    // which empties name.
    if (IsBlankOrMissing(name)) continue;
    HostedAgentCommand command;
    command.name = std::move(name);
    std::optional<std::string> description = StringMember(*entry, "description");
    // A blank description is left unset, so a reader of the command sees one form of "no
    // description".
    if (!IsBlankOrMissing(description)) command.description = std::move(description);
    commands.push_back(std::move(command));
  }
  return commands;
}

AcpEventEnvelope AcpPromptUsage::Envelope(const std::optional<std::string>& model, std::optional<int64_t> input,
                                          std::optional<int64_t> cached_read, std::optional<int64_t> cached_write,
                                          std::optional<int64_t> output, std::optional<int64_t> reasoning) {
  // The sequence number is 0 and no timestamp is set, so whoever sends the envelope has to supply
  // both.
  AcpEventEnvelope envelope = NewEnvelope("token_usage", 0);
  envelope.model = model;
  envelope.usage_input_tokens = input;
  envelope.usage_cached_input_tokens = cached_read;
  envelope.usage_cache_write_input_tokens = cached_write;
  envelope.usage_output_tokens = output;
  envelope.usage_reasoning_tokens = reasoning;
  return envelope;
}

// Two sources are combined: a per-model list under _meta.quota.model_usage and a single usage
// object. Two or more named entries win over usage. One entry together with usage only supplies
// the model name for the richer usage counts. With no entry, usage is reported under the session's
// model.
std::vector<AcpEventEnvelope> AcpPromptUsage::Read(const std::optional<json::JsonElement>& result,
                                                   const std::optional<std::string>& model) {
  std::vector<AcpEventEnvelope> envelopes;
  if (!result) return envelopes;
  const std::optional<JsonObject> parsed = json::ObjectOf(*result);
  if (!parsed) return envelopes;
  const JsonObject& object = *parsed;

  std::vector<JsonObject> entries;
  if (const std::optional<JsonObject> meta = ObjectMember(object, "_meta")) {
    if (const std::optional<JsonObject> quota = ObjectMember(*meta, "quota")) {
      if (const std::optional<std::vector<JsonElement>> list = ArrayMember(*quota, "model_usage")) {
        for (const JsonElement& element : *list) {
          std::optional<JsonObject> entry = json::ObjectOf(element);
          if (!entry) continue;
          const std::optional<std::string> name = StringMember(*entry, "model");
          // Entries without a model name are dropped here, so the size tests below count named
          // entries only. The name was copied out, so moving the entry is fine.
          if (name && !name->empty()) entries.push_back(std::move(*entry));
        }
      }
    }
  }
  const auto entry_envelope = [](const JsonObject& entry) {
    std::optional<int64_t> input;
    std::optional<int64_t> output;
    if (const std::optional<JsonObject> count = ObjectMember(entry, "token_count")) {
      input = IntegerMember(*count, "input_tokens");
      output = IntegerMember(*count, "output_tokens");
    }
    // The cached and reasoning counts are passed as none, meaning not reported, because only input
    // and output are read from an entry.
    return Envelope(StringMember(entry, "model"), input, std::nullopt, std::nullopt, output, std::nullopt);
  };
  const std::optional<JsonObject> usage = ObjectMember(object, "usage");
  if (entries.size() >= 2 || (entries.size() == 1 && !usage)) {
    for (const JsonObject& entry : entries) envelopes.push_back(entry_envelope(entry));
    return envelopes;
  }
  if (!usage) return envelopes;

  const std::optional<std::string> usage_model = entries.size() == 1 ? StringMember(entries[0], "model") : model;
  // Counts that cannot be assigned to a model are not reported at all.
  if (!usage_model || usage_model->empty()) return envelopes;
  std::optional<int64_t> input = IntegerMember(*usage, "inputTokens");
  const std::optional<int64_t> output = IntegerMember(*usage, "outputTokens");
  // Missing cached counts become 0, so the envelope on this path carries 0 for them, unlike the
  // per-entry path, which leaves them unset.
  const int64_t cached_read = IntegerMember(*usage, "cachedReadTokens").value_or(0);
  const int64_t cached_write = IntegerMember(*usage, "cachedWriteTokens").value_or(0);
  const std::optional<int64_t> total = IntegerMember(*usage, "totalTokens");
  const std::optional<int64_t> thought = IntegerMember(*usage, "thoughtTokens");
  // Some vendors count cached tokens outside the input; the total tells
  // which. Sums that overflow are no evidence either way.
  int64_t cached = 0;
  int64_t all = 0;
  int64_t adjusted = 0;
  // The input is raised only if the total has room for input, cached and output together. Input
  // 10, cached 90, output 5, total 105: the sum is 105, so cached was counted apart and input
  // becomes 100. Input 100 with the same other values: the sum is 195, above 105, so cached is
  // already inside and input stays 100. The overflow checks run left to right, so no later test
  // uses a wrapped sum.
  if (input && total && !__builtin_add_overflow(cached_read, cached_write, &cached) && cached >= 1 &&
      !__builtin_add_overflow(cached, output.value_or(0), &all) && !__builtin_add_overflow(all, *input, &all) &&
      *total >= all && !__builtin_add_overflow(*input, cached, &adjusted)) {
    input = adjusted;
  }
  // The cached counts are also sent on their own, so after the adjustment they are a part of the
  // input and must not be added to it again.
  envelopes.push_back(Envelope(usage_model, input, cached_read, cached_write, output, thought));
  return envelopes;
}

}  // namespace drav
