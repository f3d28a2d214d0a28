#include "core/harness/vendor_tables/created_pull_request_adapters.h"

#include <optional>

#include "core/contracts/vendor_facts.h"
#include "core/harness/claude/claude_created_pull_request_adapter.h"
#include "core/harness/codex/codex_created_pull_request_adapter.h"
#include "core/harness/vendor_tables/vendor_created_pull_request_adapters.h"

namespace drav {

const ICreatedPullRequestAdapter* CreatedPullRequestAdapters::For(std::string_view vendor) {
  static const ClaudeCreatedPullRequestAdapter kClaude;
  static const CodexCreatedPullRequestAdapter kCodex;
  static const MuseCreatedPullRequestAdapter kMuse;
  static const MistralVibeCreatedPullRequestAdapter kMistralVibe;
  static const KiroCreatedPullRequestAdapter kKiro;
  static const GrokCreatedPullRequestAdapter kGrok;
  static const GeminiCreatedPullRequestAdapter kGemini;
  static const CopilotCreatedPullRequestAdapter kCopilot;
  static const PiCreatedPullRequestAdapter kPi;
  static const OpenCodeCreatedPullRequestAdapter kOpenCode;
  const std::optional<HarnessId> harness = HarnessNames::From(vendor);
  if (!harness) return nullptr;
  switch (*harness) {
    case HarnessId::kClaude:
      return &kClaude;
    case HarnessId::kCodex:
      return &kCodex;
    case HarnessId::kMuse:
      return &kMuse;
    case HarnessId::kMistralVibe:
      return &kMistralVibe;
    case HarnessId::kKiro:
      return &kKiro;
    case HarnessId::kGrok:
      return &kGrok;
    case HarnessId::kGemini:
      return &kGemini;
    case HarnessId::kCopilot:
      return &kCopilot;
    case HarnessId::kPi:
      return &kPi;
    case HarnessId::kOpenCode:
      return &kOpenCode;
    case HarnessId::kCursor:
    case HarnessId::kAntigravity:
      break;
  }
  return nullptr;
}

}  // namespace drav
