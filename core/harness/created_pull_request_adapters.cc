#include "core/harness/created_pull_request_adapters.h"

#include "core/harness/claude_created_pull_request_adapter.h"
#include "core/harness/codex_created_pull_request_adapter.h"

namespace drav {

const ICreatedPullRequestAdapter* CreatedPullRequestAdapters::For(std::string_view vendor) {
  static const ClaudeCreatedPullRequestAdapter kClaude;
  static const CodexCreatedPullRequestAdapter kCodex;
  if (vendor == "claude") return &kClaude;
  if (vendor == "codex") return &kCodex;
  return nullptr;
}

}  // namespace drav
