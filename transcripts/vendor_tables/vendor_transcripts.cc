/*
 * Registers the transcript projections by walking a constant table of function pointers, then
 * makes one more call for chats that belong to no harness. The table itself never changes, so
 * whatever a run leaves behind comes from the vendors' own Register functions, which are called in
 * table order.
 */
#include "transcripts/vendor_tables/vendor_transcripts.h"

#include <array>

#include "core/contracts/vendor_facts.h"
#include "transcripts/antigravity/antigravity_transcript_events.h"
#include "transcripts/claude/claude_transcript_events.h"
#include "transcripts/codex/codex_rollout_events.h"
#include "transcripts/copilot/copilot_transcript_events.h"
#include "transcripts/cursor/cursor_transcript_events.h"
#include "transcripts/gemini/gemini_transcript_events.h"
#include "transcripts/grok/grok_transcript_events.h"
#include "transcripts/grok_bot/grok_bot_transcript_events.h"
#include "transcripts/kiro/kiro_transcript_events.h"
#include "transcripts/mistral_vibe/mistral_vibe_transcript_events.h"
#include "transcripts/muse/muse_transcript_events.h"
#include "transcripts/opencode/opencode_transcript_events.h"
#include "transcripts/pi/pi_transcript_events.h"

namespace drav {

namespace {

struct ProjectionRow {
  HarnessId harness;
  // Registers the vendor's key (and any key of its own beside it, as Muse's
  // assistant sessions).
  void (*register_vendor)();
};

constexpr std::array<ProjectionRow, kHarnessCount> kProjections{{
    {HarnessId::kClaude, &ClaudeTranscripts::Register},
    {HarnessId::kCodex, &CodexTranscripts::Register},
    {HarnessId::kCursor, &CursorTranscripts::Register},
    {HarnessId::kCopilot, &CopilotTranscripts::Register},
    {HarnessId::kGemini, &GeminiTranscripts::Register},
    {HarnessId::kKiro, &KiroTranscripts::Register},
    {HarnessId::kPi, &PiTranscripts::Register},
    {HarnessId::kOpenCode, &OpenCodeTranscripts::Register},
    {HarnessId::kAntigravity, &AntigravityTranscripts::Register},
    {HarnessId::kMistralVibe, &MistralVibeTranscripts::Register},
    {HarnessId::kGrok, &GrokTranscripts::Register},
    {HarnessId::kMuse, &MuseTranscripts::Register},
}};
// Surplus rows do not compile, but std::array accepts too few and zero-fills the rest, which would
// leave a null register_vendor for the loop in Register to call. The order check rejects such a
// row, because a zero harness value does not fit a place at the end of the table.
static_assert(RowsInHarnessOrder(kProjections, &ProjectionRow::harness),
              "one projection row a harness, in harness order");

}  // namespace

void VendorTranscripts::Register() {
  for (const ProjectionRow& row : kProjections) row.register_vendor();
  // The Grok Bot's chats are read by no harness.
  GrokBotTranscripts::Register();
}

}  // namespace drav
