#pragma once

// The Grok CLI's own ask-user request, read into the daemon's question
// record and answered in the CLI's reply shape. Pure: malformed input reads
// as none (the interaction bridge declines it), nothing is logged.

#include <optional>
#include <vector>

#include "core/json/values.h"
#include "daemon/acp/acp_interaction_bridge.h"

namespace drav {

class GrokQuestions {
 public:
  // {"sessionId": non-empty, "questions": [{"question": not blank,
  // "multiSelect"?: bool, "options"?: [{"label": not blank,
  // "description"?: string}]}]}; `null` counts as absent.
  static std::optional<AcpVendorQuestionRequest> Read(const json::JsonElement& params);
  // The options of one question object: empty when absent or null; none
  // when malformed.
  static std::optional<std::vector<AcpVendorQuestionOption>> OptionsOf(const json::JsonElement& question);
  // {"outcome":"cancelled"} for none; otherwise {"outcome":"accepted",
  // "answers":{<question text>: <label> or [<labels>]}}.
  static json::JsonElement Reply(const std::optional<std::vector<AcpVendorQuestionAnswer>>& answers);
  // The ask-user method with Read and Reply.
  static const AcpQuestionProtocol& Protocol();
};

}  // namespace drav
