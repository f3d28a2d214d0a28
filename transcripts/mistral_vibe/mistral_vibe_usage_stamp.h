#pragma once

// Mistral Vibe keeps one cumulative token count per session. Whenever the
// live transcript gains lines, the growth since the last stamp is spliced
// into the newest appended assistant message as a "dravUsage" member (the
// delta, the model, the new cumulative totals). The last stamp in the file
// is the memory of what was reported, so nothing is reported twice, across
// restarts too.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "transcripts/json_element_extensions.h"

namespace drav {

namespace json {
class Writer;
}

struct MistralVibeTokenUsage {
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t cached_input_tokens = 0;
  bool operator==(const MistralVibeTokenUsage&) const = default;

  // None unless an object; its counts by Count.
  static std::optional<MistralVibeTokenUsage> From(const std::optional<JsonNode>& element);
  // An integer that fits int64; 0 when missing, fractional or of another kind.
  static int64_t Count(const JsonNode& element, std::string_view name);
  // Per count, this minus `other`, never below 0.
  MistralVibeTokenUsage Minus(const MistralVibeTokenUsage& other) const;
  // Whether any count is greater than `other`'s.
  bool Exceeds(const MistralVibeTokenUsage& other) const;
  // The three counts as members of the object being written.
  void WriteTo(json::Writer& writer) const;
};

struct MistralVibeUsageStamp {
  // The cumulative usage of the last stamped line; zero when none.
  static MistralVibeTokenUsage LastStamped(const std::vector<std::string>& lines);
  // `new_lines` with the last assistant message stamped when `usage` grew
  // past `last_stamped`; unchanged otherwise.
  static std::vector<std::string> Apply(std::vector<std::string> new_lines, const MistralVibeTokenUsage& last_stamped,
                                        const std::optional<MistralVibeTokenUsage>& usage, std::string_view model);
  // The index of the last "message" line of role "assistant", or -1.
  static int64_t LastAssistantMessage(const std::vector<std::string>& lines);
  static std::string Stamp(std::string_view line, const MistralVibeTokenUsage& delta,
                           const MistralVibeTokenUsage& cumulative, std::string_view model);
};

}  // namespace drav
