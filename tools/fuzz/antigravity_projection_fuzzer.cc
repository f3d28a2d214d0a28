// Arbitrary bytes as Antigravity step lines through the "antigravity"
// projector: nothing crashes, a rejection carries one of the shared reasons
// and no events, every event's type is its payload's, and projecting the
// same lines again in a fresh context gives the same ids. Each line also
// goes through the child-id search of INVOKE_SUBAGENT steps (every id found
// is a GUID text) and the tool-name translation's text form (an
// untranslated call keeps its text byte for byte). The input is split at
// line feeds; all lines go through one context.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/base/guid_text.h"
#include "tools/fuzz/projection_fuzz.h"
#include "transcripts/antigravity/antigravity_subagents.h"
#include "transcripts/antigravity/antigravity_tool_names.h"
#include "transcripts/antigravity/antigravity_transcript_events.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto lines = drav::fuzz::SplitFuzzLines(std::string_view(reinterpret_cast<const char*>(data), size));
  const auto project = [&] {
    return drav::fuzz::ProjectFuzzLines(
        drav::AntigravityTranscriptEvents::Instance(), {.session_id = "s1", .agent_id = std::nullopt}, lines,
        [](std::string_view line, const drav::ProjectionResult& result) {
          for (const std::string& id : drav::AntigravitySubagents::ChildConversationIdsFromLine(line)) {
            if (!drav::GuidDigits(id)) return false;
          }
          const auto [name, text] = drav::AntigravityToolNames::Translate("run_command", line);
          if (name == "run_command" && text != line) return false;
          return !result.rejected() || drav::fuzz::IsLineShapeRejection(*result.rejected());
        });
  };
  if (project() != project()) std::abort();
  return 0;
}
