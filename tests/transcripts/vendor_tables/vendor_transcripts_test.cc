#include "transcripts/vendor_tables/vendor_transcripts.h"

#include <gtest/gtest.h>

#include <string_view>

#include "transcripts/claude/claude_line_signals.h"
#include "transcripts/claude/claude_transcript_events.h"
#include "transcripts/grok_bot/grok_bot_transcript_events.h"
#include "transcripts/muse/muse_assistant_transcript_events.h"
#include "transcripts/opencode/opencode_line_signals.h"
#include "transcripts/transcript_projection.h"

namespace drav {
namespace {

// Every key a projection can be asked for has its vendor's projector, and
// the two vendors with signal readers have theirs; the registrations are
// removed again so that no other test sees them.
TEST(VendorTranscriptsTest, RegistersAProjectorForEveryKey) {
  VendorTranscripts::Register();
  for (std::string_view key : TranscriptProjection::kKeys) {
    EXPECT_NE(TranscriptProjection::For(key), nullptr) << key;
  }
  EXPECT_EQ(TranscriptProjection::For("claude"), &ClaudeTranscriptEvents::Instance());
  EXPECT_EQ(TranscriptProjection::For("grok-bot"), &GrokBotTranscriptEvents::Instance());
  EXPECT_EQ(TranscriptProjection::For("muse-assistant"), &MuseAssistantTranscriptEvents::Instance());
  EXPECT_EQ(TranscriptSignals::For("claude"), &ClaudeLineSignals::Instance());
  EXPECT_EQ(TranscriptSignals::For("opencode"), &OpenCodeLineSignals::Instance());

  for (std::string_view key : TranscriptProjection::kKeys) TranscriptProjection::Register(key, nullptr);
  TranscriptSignals::Register("claude", nullptr);
  TranscriptSignals::Register("opencode", nullptr);
}

}  // namespace
}  // namespace drav
