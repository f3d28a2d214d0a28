#pragma once

// The hand-off outcome the user's tool can ask for: a takeover that runs,
// was refused, or ended, with one line per work item, plan, skipped plan,
// truncation notice and group of loose-end claims.

#include <optional>
#include <string>

#include "core/contracts/startup_candidate_records.h"
#include "core/resume/session_takeover.h"

namespace drav {

struct HandoffOutcomes {
  static HandoffOutcomeDto Running(std::string source_session_id, std::optional<std::string> source_title);
  static HandoffOutcomeDto Refused(std::string source_session_id, std::optional<std::string> source_title,
                                   std::string detail);
  // Only the result's codes are carried, never its reason texts.
  static HandoffOutcomeDto From(std::string source_session_id, std::optional<std::string> source_title,
                                const TakeoverResult& result);
  // The lines of an outcome document (a JSON object's text).
  static std::vector<HandoffOutcomeItemDto> Itemise(const json::JsonElement& document);
};

}  // namespace drav
