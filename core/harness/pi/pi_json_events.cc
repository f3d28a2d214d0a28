#include "core/harness/pi/pi_json_events.h"

#include <vector>

#include "core/base/unicode_space.h"
#include "core/json/element_access.h"

namespace drav {
namespace {

int64_t CountOf(const json::MemberViews& usage, std::string_view name) { return usage.WholeNumber(name).value_or(0); }

// Adds a message's "usage" into `usage` (started at zero when missing).
void AddUsage(std::optional<ClaudeCliUsage>& usage, const json::MemberViews& message) {
  const json::MemberViews counts = message.Object("usage");
  if (!counts.IsObject()) return;
  if (!usage) usage = ClaudeCliUsage{};
  usage->input_tokens += CountOf(counts, "input");
  usage->output_tokens += CountOf(counts, "output");
  usage->cache_read_tokens += CountOf(counts, "cacheRead");
  usage->cache_write_tokens += CountOf(counts, "cacheWrite");
  if (std::optional<double> amount = counts.Object("cost").Double("total")) {
    usage->cost_usd = usage->cost_usd.value_or(0) + *amount;
  }
}

bool IsAssistant(const json::MemberViews& message) { return message.String("role") == "assistant"; }

// The "text" parts of the message's content, joined; none when empty.
std::optional<std::string> TextOf(const json::MemberViews& message) {
  std::optional<std::vector<json::MemberViews>> parts = message.Elements("content");
  if (!parts) return std::nullopt;
  std::string text;
  for (const json::MemberViews& part : *parts) {
    if (part.String("type") != "text") continue;
    if (std::optional<std::string> piece = part.String("text")) text += *piece;
  }
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace

void PiJsonEvents::Accept(std::string_view line) {
  if (IsBlankText(line)) return;
  // Only the two end events are read. A line without either name is
  // skipped unparsed, unless a \u escape anywhere could spell one.
  if (line.find("_end\"") == std::string_view::npos && line.find("\\u") == std::string_view::npos) return;
  auto event = json::ParseElement(line, json::VendorInputOptions());
  if (!event || event->kind() != json::JsonElement::Kind::kObject) return;
  const json::MemberViews members(*event);
  const std::optional<std::string> type = members.String("type");
  if (type == "message_end") {
    const json::MemberViews message = members.Object("message");
    if (IsAssistant(message)) AddUsage(usage, message);
    return;
  }
  if (type != "agent_end") return;
  std::optional<std::vector<json::MemberViews>> messages = members.Elements("messages");
  if (!messages) return;
  std::optional<ClaudeCliUsage> summed;
  const json::MemberViews* last = nullptr;
  for (const json::MemberViews& message : *messages) {
    if (!IsAssistant(message)) continue;
    if (!summed) summed = ClaudeCliUsage{};
    AddUsage(summed, message);
    last = &message;
  }
  usage = summed;
  if (last == nullptr) return;
  stop_reason = last->String("stopReason");
  error_message = last->String("errorMessage");
  model = last->String("model");
  reply_text = TextOf(*last);
}

}  // namespace drav
