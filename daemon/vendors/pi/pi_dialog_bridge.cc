#include "daemon/vendors/pi/pi_dialog_bridge.h"

#include "core/base/unicode_space.h"
#include "core/base/utf16_length.h"
#include "core/json/element_access.h"
#include "daemon/vendors/pi/pi_rpc.h"

namespace drav {
namespace {

// A non-negative decimal written with digits only, as an index.
std::optional<size_t> PiOptionIndexOf(std::string_view text) {
  if (text.empty() || text.size() > 9) return std::nullopt;
  size_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<size_t>(c - '0');
  }
  return value;
}

}  // namespace

bool PiDialogBridge::IsDialog(std::string_view method) {
  return method == "select" || method == "confirm" || method == "input" || method == "editor";
}

std::optional<std::vector<std::string>> PiDialogBridge::SelectOptions(const json::JsonElement& request) {
  const json::MemberViews members(request);
  std::optional<std::vector<std::string_view>> items = members.Items("options");
  if (!items) return std::nullopt;
  std::vector<std::string> options;
  for (const std::string_view item : *items) {
    if (std::optional<std::string> text = json::MemberViews::StringOfValue(item)) options.push_back(std::move(*text));
  }
  return options;
}

std::string PiDialogBridge::Join(std::string_view a, std::string_view b) {
  if (IsBlankText(b)) return std::string(a);
  if (IsBlankText(a)) return std::string(b);
  return std::string(a) + "\n\n" + std::string(b);
}

std::optional<AcpInteractionRequest> PiDialogBridge::ToInteraction(const std::string& agent_id,
                                                                   const std::string& session_id,
                                                                   const json::JsonElement& request) {
  const json::MemberViews members(request);
  if (!members.IsObject()) return std::nullopt;
  const std::string method = members.String("method").value_or("");
  const std::string title = members.String("title").value_or("");
  AcpInteractionRequest interaction{.agent_id = agent_id, .acp_session_id = session_id, .kind = "elicitation"};
  std::string prompt;
  if (method == "select") {
    std::optional<std::vector<std::string>> options = SelectOptions(request);
    if (!options || options->empty() || options->size() > kMaxSelectOptions) return std::nullopt;
    std::vector<AcpInteractionOption> choices;
    for (size_t i = 0; i < options->size(); ++i) {
      choices.push_back(AcpInteractionOption{.option_id = std::to_string(i), .label = (*options)[i]});
    }
    interaction.options = std::move(choices);
    prompt = title;
  } else if (method == "confirm") {
    interaction.options =
        std::vector<AcpInteractionOption>{{.option_id = "yes", .label = "Yes"}, {.option_id = "no", .label = "No"}};
    prompt = Join(title, members.String("message").value_or(""));
  } else if (method == "input") {
    prompt = title;
  } else if (method == "editor") {
    const std::string prefill = members.String("prefill").value_or("");
    prompt = prefill.empty() ? title : Join(title, "Current text:\n" + prefill);
  } else {
    return std::nullopt;
  }
  if (IsBlankText(prompt)) prompt = "Pi is asking for input.";
  interaction.prompt = std::string(Utf16Prefix(prompt, kPromptLimit));
  return interaction;
}

std::string PiDialogBridge::ToResponse(std::string_view request_id, const AcpInteractionDecision& decision,
                                       const json::JsonElement& request) {
  if (decision.outcome != "answered") return PiRpc::ExtensionUiCancelled(request_id);
  const std::string method = json::MemberViews(request).String("method").value_or("");
  if (method == "confirm") {
    if (decision.selected_option_id == "yes") return PiRpc::ExtensionUiConfirmed(request_id, true);
    if (decision.selected_option_id == "no") return PiRpc::ExtensionUiConfirmed(request_id, false);
    return PiRpc::ExtensionUiCancelled(request_id);
  }
  if (method == "select" && decision.selected_option_id) {
    const std::optional<size_t> index = PiOptionIndexOf(*decision.selected_option_id);
    const std::vector<std::string> options = SelectOptions(request).value_or(std::vector<std::string>{});
    if (index && *index < options.size()) return PiRpc::ExtensionUiValue(request_id, options[*index]);
  }
  if (decision.free_text && !IsBlankText(*decision.free_text)) {
    return PiRpc::ExtensionUiValue(request_id, *decision.free_text);
  }
  return PiRpc::ExtensionUiCancelled(request_id);
}

}  // namespace drav
