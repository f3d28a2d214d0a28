/*
 * Checks how one transcript line is classified as an automatic title, another title or no title,
 * depending on the vendor id it is read under. Claude lines come first, then a table covers the
 * other vendors, and the table's real titles are used again, cut short at each length. The last
 * loops check which vendor ids may need harness titles at all.
 */
#include "recording/transcript_title_lines.h"

#include <gtest/gtest.h>

#include <string>

namespace drav {
namespace {

TEST(TranscriptTitleLinesTest, ClassifiesByVendorExactly) {
  const std::string session = "5b0d4c1e-7a2f-4e35-9c61-0f8d2a4b6e17";
  // The raw literal is closed and reopened around the session id, so the line carries the same id
  // that is passed to Classify.
  const std::string ai = R"({"type":"ai-title","aiTitle":"A","sessionId":")" + session + R"("})";
  const std::string custom = R"({"type":"custom-title","customTitle":"C","sessionId":")" + session + R"("})";
  EXPECT_EQ(TranscriptTitleLines::Classify("claude", session, ai), TranscriptTitleLines::kAutomaticTitle);
  EXPECT_EQ(TranscriptTitleLines::Classify("claude", session, custom), TranscriptTitleLines::kOtherTitle);
  EXPECT_EQ(TranscriptTitleLines::Classify("claude", session, R"({"type":"summary","summary":"S"})"),
            TranscriptTitleLines::kOtherTitle);
  EXPECT_EQ(TranscriptTitleLines::Classify("claude", session, R"({"type":"user"})"), TranscriptTitleLines::kNoTitle);
  // Vendor ids match by exact case, so the line that was an automatic title above is no title
  // under "Claude".
  EXPECT_EQ(TranscriptTitleLines::Classify("Claude", session, ai), TranscriptTitleLines::kNoTitle);
  EXPECT_EQ(TranscriptTitleLines::Classify("codex", session, ai), TranscriptTitleLines::kNoTitle);

  // The other vendors' title lines are never automatic titles.
  struct Case {
    std::string vendor;
    std::string line;
    int expected;
  };
  // Several rows hold the right marker text in the wrong place: in another field, in broken JSON
  // or under another vendor's id. A title of spaces counts as none. The opencode placeholder needs
  // four digits and a dash after "New session - ", so "2025-" is a placeholder while "202-" stays
  // a title.
  const Case cases[] = {
      {"pi", R"({"type":"session_info","name":"Fix the build"})", TranscriptTitleLines::kOtherTitle},
      {"pi", R"({"type":"session_info","name":"   "})", TranscriptTitleLines::kNoTitle},
      {"pi", R"({"type":"session_info"})", TranscriptTitleLines::kNoTitle},
      {"pi", R"({"type":"message","note":"session_info"})", TranscriptTitleLines::kNoTitle},
      {"pi", R"({"type":"session_info","name":"Fix)", TranscriptTitleLines::kNoTitle},
      {"pi", R"({"type": session_info, "name":"x"})", TranscriptTitleLines::kNoTitle},
      {"gemini", R"({"$set":{"summary":"Refactor the parser"}})", TranscriptTitleLines::kOtherTitle},
      {"gemini", R"({"$set":{"summary":"   "}})", TranscriptTitleLines::kNoTitle},
      {"gemini", R"({"$set":"summary","type":"gemini"})", TranscriptTitleLines::kNoTitle},
      {"gemini", R"({"type":"gemini","content":"a summary of it"})", TranscriptTitleLines::kNoTitle},
      {"opencode", R"({"type":"session_title","title":"Add the cache"})", TranscriptTitleLines::kOtherTitle},
      {"opencode", R"({"type":"session_title","title":"New session - 2025-03-14T10:00:00.000Z"})",
       TranscriptTitleLines::kNoTitle},
      // Arabic-Indic digits are decimal digits too.
      {"opencode", "{\"type\":\"session_title\",\"title\":\"New session - \u0662\u0660\u0662\u0665-03\"}",
       TranscriptTitleLines::kNoTitle},
      // The raw title is tested: a placeholder after a blank is a title.
      {"opencode", R"({"type":"session_title","title":" New session - 2025-03-14"})",
       TranscriptTitleLines::kOtherTitle},
      {"opencode", R"({"type":"session_title","title":"New session - 202-"})", TranscriptTitleLines::kOtherTitle},
      {"opencode", R"({"type":"session_title","title":""})", TranscriptTitleLines::kNoTitle},
      {"opencode", R"({"type":"session_info","name":"Pi's title"})", TranscriptTitleLines::kNoTitle},
      {"Pi", R"({"type":"session_info","name":"Fix the build"})", TranscriptTitleLines::kNoTitle},
  };
  for (const Case& c : cases) {
    // All rows share this one check, so the vendor and line are printed to tell which row failed.
    EXPECT_EQ(TranscriptTitleLines::Classify(c.vendor, session, c.line), c.expected) << c.vendor << " " << c.line;
  }

  // A title line cut off anywhere (a line still being written) is no title
  // line.
  for (const Case& c : cases) {
    // Only rows that are titles when whole can show that the cut is what makes the difference.
    if (c.expected != TranscriptTitleLines::kOtherTitle) continue;
    // Runs from the empty line up to one character short of the whole, so even a line lacking just
    // its closing brace must be refused.
    for (size_t length = 0; length < c.line.size(); ++length) {
      ASSERT_EQ(TranscriptTitleLines::Classify(c.vendor, session, c.line.substr(0, length)),
                TranscriptTitleLines::kNoTitle)
          << c.line.substr(0, length);
    }
  }

  for (const char* vendor : {"claude", "pi", "gemini", "opencode"}) {
    EXPECT_TRUE(TranscriptTitleLines::MayNeedHarnessTitles(vendor)) << vendor;
  }
  // The ids are compared exactly here as well: "Claude" and the empty id are refused along with
  // the vendors that need no such titles.
  for (const char* vendor : {"Claude", "codex", "cursor", ""}) {
    EXPECT_FALSE(TranscriptTitleLines::MayNeedHarnessTitles(vendor)) << vendor;
  }
}

}  // namespace
}  // namespace drav
