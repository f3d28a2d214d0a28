#pragma once

// Pi's dialogs ("select", "confirm", "input", "editor" extension_ui_request
// lines) as interactions a person answers through the server, and the
// person's decision as the extension_ui_response line Pi waits for. A
// request that cannot be asked gives no interaction and an unusable answer
// the cancellation; nothing here fails. Stateless.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/contracts/relay_records.h"
#include "core/json/values.h"

namespace drav {

class PiDialogBridge {
 public:
  static constexpr size_t kMaxSelectOptions = 32;
  static constexpr size_t kPromptLimit = 8192;

  static bool IsDialog(std::string_view method);
  static std::optional<AcpInteractionRequest> ToInteraction(const std::string& agent_id, const std::string& session_id,
                                                            const json::JsonElement& request);
  static std::string ToResponse(std::string_view request_id, const AcpInteractionDecision& decision,
                                const json::JsonElement& request);
  // The string elements of "options", or none when it is no array.
  static std::optional<std::vector<std::string>> SelectOptions(const json::JsonElement& request);
  // `b` when `a` is blank, `a` when `b` is, else both apart by a blank line.
  static std::string Join(std::string_view a, std::string_view b);
};

}  // namespace drav
