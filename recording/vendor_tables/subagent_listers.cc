#include "recording/vendor_tables/subagent_listers.h"

#include <string_view>

#include "recording/antigravity/antigravity_subagent_links.h"
#include "recording/codex/codex_subagent_scan.h"
#include "recording/gemini/gemini_subagent_scan.h"
#include "recording/grok/grok_subagent_scan.h"
#include "recording/mistral_vibe/mistral_vibe_subagent_scan.h"
#include "recording/muse/muse_subagent_scan.h"
#include "recording/opencode/opencode_subagent_scan.h"

namespace drav {

namespace {

using Lister = std::optional<Shared<ISubagentLister>>;

template <class T>
Lister Make(const SubagentListerParts& parts) {
  return Shared<ISubagentLister>(MakeShared<T>(parts.context, parts.session_id));
}

Lister MakeMistralVibe(const SubagentListerParts& parts) {
  return Shared<ISubagentLister>(
      MakeShared<MistralVibeSubagentLister>(parts.context, parts.session_id, parts.vibe_found));
}

Lister MakeMuse(const SubagentListerParts& parts) {
  return Shared<ISubagentLister>(MakeShared<MuseSubagentLister>(parts.context, parts.session_id, parts.muse_watchers));
}

struct ListerEntry {
  std::string_view vendor;
  Lister (*make)(const SubagentListerParts&);
};

constexpr ListerEntry kListers[] = {
    {"codex", &Make<CodexSubagentLister>},
    {"opencode", &Make<OpenCodeSubagentLister>},
    {"grok", &Make<GrokSubagentLister>},
    {"gemini", &Make<GeminiSubagentLister>},
    {"mistral-vibe", &MakeMistralVibe},
    {"muse", &MakeMuse},
    {"antigravity", &Make<AntigravitySubagentLister>},
};

}  // namespace

std::optional<Shared<ISubagentLister>> SubagentListers::For(std::string_view vendor, const SubagentListerParts& parts) {
  for (const ListerEntry& entry : kListers) {
    if (entry.vendor == vendor) return entry.make(parts);
  }
  return std::nullopt;
}

}  // namespace drav
