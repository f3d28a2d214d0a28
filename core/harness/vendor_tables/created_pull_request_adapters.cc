#include "core/harness/vendor_tables/created_pull_request_adapters.h"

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
  if (vendor == "claude") return &kClaude;
  if (vendor == "codex") return &kCodex;
  if (vendor == "muse") return &kMuse;
  if (vendor == "mistral-vibe") return &kMistralVibe;
  if (vendor == "kiro") return &kKiro;
  if (vendor == "grok") return &kGrok;
  if (vendor == "gemini") return &kGemini;
  if (vendor == "copilot") return &kCopilot;
  if (vendor == "pi") return &kPi;
  if (vendor == "opencode") return &kOpenCode;
  return nullptr;
}

}  // namespace drav
