#include "daemon/vendors/codex/codex_reviewer_model_resolver.h"

#include <string>

#include "core/base/ascii_text.h"

namespace drav {

ReviewerModelResolution CodexReviewerModelResolver::Resolve(std::string_view requested_model) const {
  if (!ReviewerModelSyntax::IsWellFormed(requested_model)) {
    return ReviewerModelResolution{.disposition = "invalid", .diagnostic_code = "malformed_model_id"};
  }
  static constexpr std::string_view kPrefixes[] = {"gpt-", "o1", "o3", "o4", "codex"};
  const std::string trimmed(TrimAscii(requested_model));
  const std::string lowered = ToLowerAscii(trimmed);
  for (std::string_view prefix : kPrefixes) {
    if (lowered.starts_with(prefix)) {
      return ReviewerModelResolution{.disposition = "accept",
                                     .canonical_requested_model = lowered,
                                     .launch_model = trimmed,
                                     .equivalence_key = "codex/" + lowered};
    }
  }
  return ReviewerModelResolution{.disposition = "unavailable"};
}

}  // namespace drav
