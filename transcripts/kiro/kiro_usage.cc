#include "transcripts/kiro/kiro_usage.h"

#include "core/json/writer.h"
#include "transcripts/json_element_extensions.h"

namespace drav {
// Its own namespace: unity batches join this file with its neighbours.
namespace kiro_usage {
namespace {

using Ext = JsonElementExtensions;
using Kind = JsonNode::Kind;

// A member that is absent or null is missing; one of another kind than an
// object is a fault.
enum class Step { kMissing, kFault, kFound };

Step Object(const JsonNode& parent, std::string_view name, JsonNode& out) {
  const std::optional<JsonNode> member = Ext::Prop(parent, name);
  if (!member || member->kind() == Kind::kNull) return Step::kMissing;
  if (member->kind() != Kind::kObject) return Step::kFault;
  out = *member;
  return Step::kFound;
}

std::optional<std::string> Model(const JsonNode& session_state, bool& fault) {
  JsonNode models;
  JsonNode info;
  const Step state = Object(session_state, "rts_model_state", models);
  if (state != Step::kFound) {
    fault = state == Step::kFault;
    return std::nullopt;
  }
  const Step found = Object(models, "model_info", info);
  if (found != Step::kFound) {
    fault = found == Step::kFault;
    return std::nullopt;
  }
  return Ext::Str(info, "model_id");
}

// False at a fault of shape: the reading ends there.
bool ReadTurn(const JsonNode& turn, const std::optional<std::string>& model, KiroUsage::Anchors& anchors) {
  if (turn.kind() == Kind::kNull) return true;
  if (turn.kind() != Kind::kObject) return false;
  const auto ids = Ext::Arr(turn, "message_ids");
  const std::vector<JsonNode> items = ids ? ids->Items() : std::vector<JsonNode>{};
  if (items.empty()) return true;
  const JsonNode& last = items.back();
  if (last.kind() == Kind::kNull) return true;
  if (last.kind() != Kind::kString) return false;
  const std::string anchor = last.StringValue().value_or("");
  if (anchor.empty()) return true;
  double credits = 0;
  bool credits_seen = false;
  if (const auto metering = Ext::Arr(turn, "metering_usage")) {
    for (const JsonNode& entry : metering->Items()) {
      if (entry.kind() == Kind::kNull) continue;
      if (entry.kind() != Kind::kObject) return false;
      const std::optional<JsonNode> unit = Ext::Prop(entry, "unit");
      if (unit && unit->kind() != Kind::kString) return false;
      const std::optional<double> value = Ext::Dbl(entry, "value");
      if (unit && unit->StringValue() == "credit" && value) {
        credits += *value;
        credits_seen = true;
      }
    }
  }
  KiroUsage::TurnUsage usage;
  usage.context_pct = Ext::Dbl(turn, "context_usage_percentage");
  const auto positive = [&](std::string_view name) -> std::optional<int64_t> {
    const std::optional<int64_t> count = Ext::Num(turn, name);
    return count && *count > 0 ? count : std::nullopt;
  };
  usage.input_tokens = positive("input_token_count");
  usage.output_tokens = positive("output_token_count");
  const bool tokens = usage.input_tokens || usage.output_tokens;
  if (!credits_seen && !usage.context_pct && !tokens) return true;
  usage.credits = credits_seen ? credits : 0;
  if (tokens) usage.model = model;
  anchors.Set(anchor, std::move(usage));
  return true;
}

void WriteUsage(json::Writer& writer, const KiroUsage::TurnUsage& usage) {
  writer.BeginObject();
  writer.PlainName("credits");
  writer.Double(usage.credits);
  if (usage.context_pct) {
    writer.PlainName("context_usage_percentage");
    writer.Double(*usage.context_pct);
  }
  if (usage.input_tokens) {
    writer.PlainName("input_token_count");
    writer.Int64(*usage.input_tokens);
  }
  if (usage.output_tokens) {
    writer.PlainName("output_token_count");
    writer.Int64(*usage.output_tokens);
  }
  if (usage.model && !usage.model->empty()) {
    writer.PlainName("model");
    writer.String(*usage.model);
  }
  writer.EndObject();
}

}  // namespace
}  // namespace kiro_usage

KiroUsage::Anchors KiroUsage::AnchorMap(std::string_view metadata) {
  using namespace kiro_usage;
  Anchors anchors;
  if (metadata.find_first_not_of(" \t\r\n") == std::string_view::npos) return anchors;
  Result<JsonDocument> parsed = JsonDocument::View(metadata);
  if (!parsed || parsed->Root().kind() != Kind::kObject) return anchors;
  JsonNode state;
  JsonNode conversation;
  if (Object(parsed->Root(), "session_state", state) != Step::kFound) return anchors;
  if (Object(state, "conversation_metadata", conversation) != Step::kFound) return anchors;
  const auto turns = Ext::Arr(conversation, "user_turn_metadatas");
  if (!turns) return anchors;
  bool fault = false;
  const std::optional<std::string> model = Model(state, fault);
  if (fault) return anchors;
  for (const JsonNode& turn : turns->Items()) {
    if (!ReadTurn(turn, model, anchors)) break;
  }
  return anchors;
}

std::string KiroUsage::EnrichLine(std::string_view line, const Anchors& anchors) {
  using namespace kiro_usage;
  if (anchors.empty()) return std::string(line);
  Result<JsonDocument> parsed = JsonDocument::View(line);
  if (!parsed || parsed->Root().kind() != Kind::kObject) return std::string(line);
  const JsonMembers root(*parsed);
  if (Ext::Str(root, "kind") != "AssistantMessage") return std::string(line);
  const std::optional<JsonNode> data = Ext::Obj(root, "data");
  const std::optional<std::string> message_id = data ? Ext::Str(*data, "message_id") : std::nullopt;
  const TurnUsage* usage = message_id ? anchors.Find(*message_id) : nullptr;
  if (usage == nullptr) return std::string(line);
  json::Writer writer(json::ContextOptions());
  writer.BeginObject();
  for (const auto& [name, value] : parsed->Root().Members()) {
    writer.Name(name);
    if (value.source().data() != data->source().data()) {
      writer.JsonText(value.source());
      continue;
    }
    writer.BeginObject();
    bool written = false;
    for (const auto& [member, inner] : value.Members()) {
      writer.Name(member);
      if (member == "_drav_usage") {
        WriteUsage(writer, *usage);
        written = true;
      } else {
        writer.JsonText(inner.source());
      }
    }
    if (!written) {
      writer.PlainName("_drav_usage");
      WriteUsage(writer, *usage);
    }
    writer.EndObject();
  }
  writer.EndObject();
  if (!writer.ok()) return std::string(line);
  return std::string(writer.text());
}

}  // namespace drav
