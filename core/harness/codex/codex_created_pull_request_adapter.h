#pragma once

// Codex records each finished shell command in its rollout as one event
// line with the command, its output and its exit code; a successful
// `gh pr create` hands its output to the evidence.

#include <optional>
#include <string>
#include <string_view>

#include "core/json/values.h"
#include "core/repo/created_pull_request_evidence.h"

namespace drav {

class CodexCreatedPullRequestAdapter final : public ICreatedPullRequestAdapter {
 public:
  void Observe(std::string_view line, CreatedPullRequestEvidence& evidence) const override;

  // A command text as it stands; an array's strings each quoted for a POSIX
  // shell ('…', a quote inside as '\'') and joined with blanks; none for
  // anything else or an array without a string.
  static std::optional<std::string> Command(const std::optional<json::JsonElement>& value);
};

}  // namespace drav
