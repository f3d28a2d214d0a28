#include "daemon/acp/grok/grok_session_updates.h"

#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "core/harness/grok/grok_protocol_names.h"
#include "core/json/element_access.h"
#include "transcripts/grok/grok_subagents.h"

namespace drav {
namespace {

using json::MemberViews;

// The `update` object of a Grok session notification, or none.
std::optional<json::JsonElement> GrokUpdateOf(const AcpNotification& notification) {
  if (!notification.method || !GrokProtocolNames::IsSessionUpdateMethod(*notification.method)) return std::nullopt;
  if (!notification.params) return std::nullopt;
  std::optional<json::JsonElement> update = json::MemberOf(*notification.params, "update");
  if (!update || update->kind() != json::JsonElement::Kind::kObject) return std::nullopt;
  return update;
}

}  // namespace

std::vector<AcpEventEnvelope> GrokTurnUsage::Read(const AcpNotification& notification) {
  std::vector<AcpEventEnvelope> envelopes;
  const std::optional<json::JsonElement> update = GrokUpdateOf(notification);
  if (!update) return envelopes;
  const MemberViews views(*update);
  if (views.String("sessionUpdate") != "turn_completed") return envelopes;
  const MemberViews models = views.Object("usage").Object("modelUsage");
  if (!models.IsObject()) return envelopes;
  for (const auto& [model, value] : models.Members()) {
    if (model.empty() || MemberViews::KindOfValue(value) != json::JsonElement::Kind::kObject) continue;
    const MemberViews counts = models.At(value);
    std::optional<int64_t> input = counts.Int64("inputTokens");
    const std::optional<int64_t> output = counts.Int64("outputTokens");
    const std::optional<int64_t> cache_write = counts.Int64("cacheCreationTokens");
    const std::optional<int64_t> total = counts.Int64("totalTokens");
    // Grok's input then leaves out what it wrote to the cache, while its
    // total counts it.
    if (input && cache_write && *cache_write > 0 && total &&
        static_cast<__int128>(*input) + output.value_or(0) + *cache_write <= *total &&
        *input <= std::numeric_limits<int64_t>::max() - *cache_write) {
      *input += *cache_write;
    }
    envelopes.push_back(AcpPromptUsage::Envelope(std::string(model), input, counts.Int64("cachedReadTokens"),
                                                 cache_write, output, counts.Int64("reasoningTokens")));
  }
  return envelopes;
}

std::vector<AcpSubagentSignal> GrokSubagentSignals::Read(const AcpNotification& notification) {
  const std::optional<json::JsonElement> update = GrokUpdateOf(notification);
  if (!update) return {};
  const MemberViews views(*update);
  std::optional<std::string> child = views.String("child_session_id");
  if (!child || child->empty()) return {};
  const std::optional<std::string> kind = views.String("sessionUpdate");
  if (kind != "subagent_spawned" && kind != "subagent_finished") return {};
  const bool started = kind == "subagent_spawned";
  std::string agent_id = GrokSubagents::AgentId(*child);
  return {AcpSubagentSignal{started, std::move(*child), std::move(agent_id),
                            started ? views.String("subagent_type") : std::nullopt}};
}

}  // namespace drav
