/*
 * Checks how a transcript line is sorted into automatic title, other title or no title for a given
 * vendor and session, and which vendors may need harness titles.
 */
#include "transcripts/transcript_title_lines.h"

#include <gtest/gtest.h>

#include <string>

namespace drav {
namespace {

TEST(TranscriptTitleLinesTest, ClassifiesByVendorExactly) {
  const std::string session = "5b0d4c1e-7a2f-4e35-9c61-0f8d2a4b6e17";
  // Both title lines carry the same session id that is passed to `Classify`.
  const std::string ai = R"({"type":"ai-title","aiTitle":"A","sessionId":")" + session + R"("})";
  const std::string custom = R"({"type":"custom-title","customTitle":"C","sessionId":")" + session + R"("})";
  EXPECT_EQ(TranscriptTitleLines::Classify("claude", session, ai), TranscriptTitleLines::kAutomaticTitle);
  EXPECT_EQ(TranscriptTitleLines::Classify("claude", session, custom), TranscriptTitleLines::kOtherTitle);
  EXPECT_EQ(TranscriptTitleLines::Classify("claude", session, R"({"type":"summary","summary":"S"})"),
            TranscriptTitleLines::kOtherTitle);
  EXPECT_EQ(TranscriptTitleLines::Classify("claude", session, R"({"type":"user"})"), TranscriptTitleLines::kNoTitle);
  // The very line that counted as an automatic title for `claude` is no title under `Claude` or
  // `codex`: the vendor is matched with case and decides how the line is read.
  EXPECT_EQ(TranscriptTitleLines::Classify("Claude", session, ai), TranscriptTitleLines::kNoTitle);
  EXPECT_EQ(TranscriptTitleLines::Classify("codex", session, ai), TranscriptTitleLines::kNoTitle);
  for (const char* vendor : {"claude", "pi", "gemini", "opencode"}) {
    EXPECT_TRUE(TranscriptTitleLines::MayNeedHarnessTitles(vendor)) << vendor;
  }
  for (const char* vendor : {"Claude", "codex", "cursor", ""}) {
    EXPECT_FALSE(TranscriptTitleLines::MayNeedHarnessTitles(vendor)) << vendor;
  }
}

}  // namespace
}  // namespace drav
