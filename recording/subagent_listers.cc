#include "recording/subagent_listers.h"

#include <utility>

#include "recording/antigravity_subagent_links.h"
#include "recording/codex_subagent_scan.h"
#include "recording/gemini_subagent_scan.h"
#include "recording/grok_subagent_scan.h"
#include "recording/mistral_vibe_subagent_scan.h"
#include "recording/muse_subagent_scan.h"
#include "recording/opencode_subagent_scan.h"

namespace drav {

namespace {

template <class T, class... Args>
std::optional<Shared<ISubagentLister>> Make(Args&&... args) {
  return Shared<ISubagentLister>(MakeShared<T>(std::forward<Args>(args)...));
}

}  // namespace

std::optional<Shared<ISubagentLister>> SubagentListers::For(std::string_view vendor, const SubagentListerParts& parts) {
  if (vendor == "codex") return Make<CodexSubagentLister>(parts.context, parts.session_id);
  if (vendor == "opencode") return Make<OpenCodeSubagentLister>(parts.context, parts.session_id);
  if (vendor == "grok") return Make<GrokSubagentLister>(parts.context, parts.session_id);
  if (vendor == "gemini") return Make<GeminiSubagentLister>(parts.context, parts.session_id);
  if (vendor == "mistral-vibe") {
    return Make<MistralVibeSubagentLister>(parts.context, parts.session_id, parts.vibe_found);
  }
  if (vendor == "muse") return Make<MuseSubagentLister>(parts.context, parts.session_id, parts.muse_watchers);
  if (vendor == "antigravity") return Make<AntigravitySubagentLister>(parts.context, parts.session_id);
  return std::nullopt;
}

}  // namespace drav
