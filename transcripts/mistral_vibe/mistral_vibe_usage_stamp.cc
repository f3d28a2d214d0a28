/*
 * Reports token growth by writing it into transcript lines. LastStamped recovers the totals
 * already reported from the stamped lines, and Apply compares the session's present totals with
 * them. When some count grew, Apply has Stamp rewrite one of the new lines with both the growth
 * and the new totals. The functions hold no state of their own, so the caller has to hand Apply
 * the totals that LastStamped found.
 */
#include "transcripts/mistral_vibe/mistral_vibe_usage_stamp.h"

#include <utility>

#include "core/json/json.h"
#include "core/json/writer.h"

namespace drav {

int64_t MistralVibeTokenUsage::Count(const JsonNode& element, std::string_view name) {
  return JsonElementExtensions::Num(element, name).value_or(0);
}

std::optional<MistralVibeTokenUsage> MistralVibeTokenUsage::From(const std::optional<JsonNode>& element) {
  if (!element || element->kind() != JsonNode::Kind::kObject) return std::nullopt;
  return MistralVibeTokenUsage{Count(*element, "inputTokens"), Count(*element, "outputTokens"),
                               Count(*element, "cachedInputTokens")};
}

MistralVibeTokenUsage MistralVibeTokenUsage::Minus(const MistralVibeTokenUsage& other) const {
  // Compared before subtracting: a negative count minus a large one would
  // overflow.
  const auto floored = [](int64_t a, int64_t b) {
    return a > b ? static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b)) : 0;
  };
  // Totals of 120, 30 and 0 against 100, 40 and 0 give 20, 0 and 0: a count that fell adds nothing
  // and does not lower the others.
  return {floored(input_tokens, other.input_tokens), floored(output_tokens, other.output_tokens),
          floored(cached_input_tokens, other.cached_input_tokens)};
}

bool MistralVibeTokenUsage::Exceeds(const MistralVibeTokenUsage& other) const {
  return input_tokens > other.input_tokens || output_tokens > other.output_tokens ||
         cached_input_tokens > other.cached_input_tokens;
}

void MistralVibeTokenUsage::WriteTo(json::Writer& writer) const {
  writer.PlainName("inputTokens");
  writer.Int64(input_tokens);
  writer.PlainName("outputTokens");
  writer.Int64(output_tokens);
  writer.PlainName("cachedInputTokens");
  writer.Int64(cached_input_tokens);
}

MistralVibeTokenUsage MistralVibeUsageStamp::LastStamped(const std::vector<std::string>& lines) {
  MistralVibeTokenUsage last;
  for (const std::string& line : lines) {
    // The text search spares most of the work of parsing lines without a stamp. The word may also
    // stand in a message's text, so the member is still looked up on the root.
    if (line.find("dravUsage") == std::string::npos) continue;
    auto document = JsonDocument::View(line);
    if (!document) continue;
    const auto stamp = JsonElementExtensions::Obj(document->Root(), "dravUsage");
    if (!stamp) continue;
    if (auto cumulative = MistralVibeTokenUsage::From(JsonElementExtensions::Obj(*stamp, "cumulative"))) {
      // No break here: a later stamp replaces an earlier one, while a stamp without a "cumulative"
      // object leaves the earlier totals in place.
      last = *cumulative;
    }
  }
  return last;
}

int64_t MistralVibeUsageStamp::LastAssistantMessage(const std::vector<std::string>& lines) {
  // Tests the index before lowering it, so the unsigned count stops at 0 and an empty list is
  // never entered.
  for (size_t i = lines.size(); i-- > 0;) {
    auto document = JsonDocument::View(lines[i]);
    if (!document) continue;
    const JsonMembers root(*document);
    if (JsonElementExtensions::Str(root, "type") == "message" &&
        JsonElementExtensions::Str(root, "role") == "assistant") {
      return static_cast<int64_t>(i);
    }
  }
  return -1;
}

std::string MistralVibeUsageStamp::Stamp(std::string_view line, const MistralVibeTokenUsage& delta,
                                         const MistralVibeTokenUsage& cumulative, std::string_view model) {
  json::Writer writer(json::ContextOptions());
  writer.BeginObject();
  delta.WriteTo(writer);
  if (!model.empty()) {
    writer.PlainName("model");
    writer.String(model);
  }
  writer.PlainName("cumulative");
  writer.BeginObject();
  cumulative.WriteTo(writer);
  writer.EndObject();
  writer.EndObject();
  // Cuts at the last brace, which closes the root object, so the text before it stays byte for
  // byte. The added comma needs a member before it; a line chosen by LastAssistantMessage has at
  // least "type" and "role".
  const size_t end = line.rfind('}');
  std::string stamped(line.substr(0, end == std::string_view::npos ? line.size() : end));
  stamped += ",\"dravUsage\":";
  stamped += writer.text();
  stamped += '}';
  return stamped;
}

std::vector<std::string> MistralVibeUsageStamp::Apply(std::vector<std::string> new_lines,
                                                      const MistralVibeTokenUsage& last_stamped,
                                                      const std::optional<MistralVibeTokenUsage>& usage,
                                                      std::string_view model) {
  if (!usage || !usage->Exceeds(last_stamped)) return new_lines;
  const int64_t index = LastAssistantMessage(new_lines);
  // With no assistant message to carry it, the growth is not lost: the stamped totals have not
  // moved, so a later call still sees it.
  if (index < 0) return new_lines;
  auto& line = new_lines[static_cast<size_t>(index)];
  // With 100 input tokens stamped and 150 now, the delta is 50 and the new cumulative count 150,
  // from which the next growth is measured.
  line = Stamp(line, usage->Minus(last_stamped), *usage, model);
  return new_lines;
}

}  // namespace drav
