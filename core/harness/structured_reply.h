#pragma once

// A model's reply that must be JSON matching the caller's schema: whether a
// schema can be honoured at all, and the reply accepted as compact JSON.

#include <optional>
#include <string>
#include <string_view>

namespace drav {

struct StructuredReply {
  // Why the schema cannot be used ("The JSON schema uses 'not', which a
  // reply cannot be checked against."), or none.
  static std::optional<std::string> Refusal(std::string_view schema_text);
  // The reply (its Markdown code fence taken off) as compact JSON when it
  // is JSON matching the schema; none otherwise, also for a schema that
  // Refusal would refuse.
  static std::optional<std::string> Accept(std::string_view reply_text, std::string_view schema_text);
  // The text trimmed, without a surrounding ``` fence (and the language tag
  // on its opening line).
  static std::string StripFence(std::string_view text);
};

}  // namespace drav
