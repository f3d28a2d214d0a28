#pragma once

// Claude Code notes, in the transcript line of a tool result, the git
// operations the tool performed, among them a pull request it created on
// GitHub. The pull request is reported confirmed when the tool's output
// printed its address on a line of its own, unconfirmed (at the line's
// time) otherwise, and not at all when the output says it already existed.

#include <optional>
#include <string_view>

#include "core/repo/created_pull_request_evidence.h"

namespace drav {

class ClaudeCreatedPullRequestAdapter final : public ICreatedPullRequestAdapter {
 public:
  void Observe(std::string_view line, CreatedPullRequestEvidence& evidence) const override;

  static std::optional<CreatedPullRequest> FromLine(std::string_view line);
  // Some line of the output, trimmed, is exactly the address.
  static bool PrintsOnItsOwnLine(std::string_view output, std::string_view url);
  // gh's refusal: a line "… a pull request for branch … already exists:"
  // directly followed by the address.
  static bool RefusesAsExisting(std::string_view output, std::string_view url);
};

}  // namespace drav
