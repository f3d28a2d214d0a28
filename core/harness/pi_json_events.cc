#include "core/harness/pi_json_events.h"

#include <vector>

#include "core/base/unicode_space.h"
#include "core/json/element_access.h"

namespace drav {
namespace {

int64_t CountOf(const json::JsonElement& usage, std::string_view name) {
  std::optional<json::JsonElement> member = json::MemberOf(usage, name);
  std::optional<int64_t> count = member ? json::WholeNumberOf(*member) : std::nullopt;
  return count.value_or(0);
}

// Adds a message's "usage" into `usage` (started at zero when missing).
void AddUsage(std::optional<ClaudeCliUsage>& usage, const json::JsonElement& message) {
  std::optional<json::JsonElement> counts = json::MemberOf(message, "usage");
  if (!counts || counts->kind() != json::JsonElement::Kind::kObject) return;
  if (!usage) usage = ClaudeCliUsage{};
  usage->input_tokens += CountOf(*counts, "input");
  usage->output_tokens += CountOf(*counts, "output");
  usage->cache_read_tokens += CountOf(*counts, "cacheRead");
  usage->cache_write_tokens += CountOf(*counts, "cacheWrite");
  std::optional<json::JsonElement> cost = json::MemberOf(*counts, "cost");
  std::optional<json::JsonElement> total = cost ? json::MemberOf(*cost, "total") : std::nullopt;
  if (std::optional<double> amount = total ? json::DoubleOf(*total) : std::nullopt) {
    usage->cost_usd = usage->cost_usd.value_or(0) + *amount;
  }
}

bool IsAssistant(const json::JsonElement& message) {
  return json::StringMemberOf(message, "role") == "assistant";
}

// The "text" parts of the message's content, joined; none when empty.
std::optional<std::string> TextOf(const json::JsonElement& message) {
  std::optional<json::JsonElement> content = json::MemberOf(message, "content");
  std::optional<std::vector<json::JsonElement>> parts = content ? json::ArrayOf(*content) : std::nullopt;
  if (!parts) return std::nullopt;
  std::string text;
  for (const json::JsonElement& part : *parts) {
    if (json::StringMemberOf(part, "type") != "text") continue;
    if (std::optional<std::string> piece = json::StringMemberOf(part, "text")) text += *piece;
  }
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace

void PiJsonEvents::Accept(std::string_view line) {
  if (IsBlankText(line)) return;
  auto event = json::ParseElement(line);
  if (!event || event->kind() != json::JsonElement::Kind::kObject) return;
  const std::optional<std::string> type = json::StringMemberOf(*event, "type");
  if (type == "message_end") {
    std::optional<json::JsonElement> message = json::MemberOf(*event, "message");
    if (message && IsAssistant(*message)) AddUsage(usage, *message);
    return;
  }
  if (type != "agent_end") return;
  std::optional<json::JsonElement> messages_member = json::MemberOf(*event, "messages");
  std::optional<std::vector<json::JsonElement>> messages =
      messages_member ? json::ArrayOf(*messages_member) : std::nullopt;
  if (!messages) return;
  std::optional<ClaudeCliUsage> summed;
  const json::JsonElement* last = nullptr;
  for (const json::JsonElement& message : *messages) {
    if (!IsAssistant(message)) continue;
    if (!summed) summed = ClaudeCliUsage{};
    AddUsage(summed, message);
    last = &message;
  }
  usage = summed;
  if (last == nullptr) return;
  stop_reason = json::StringMemberOf(*last, "stopReason");
  error_message = json::StringMemberOf(*last, "errorMessage");
  model = json::StringMemberOf(*last, "model");
  reply_text = TextOf(*last);
}

}  // namespace drav
