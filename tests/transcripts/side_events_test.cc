// The exact JSON text of every side event and of the compaction bound.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "transcripts/compaction_history_bound.h"
#include "transcripts/side_events.h"

namespace drav {
namespace {

// Gives the record's exact text, so the comparisons below also fix key order and spacing. A write
// error is recorded and yields an empty string.
template <class T>
std::string Json(const T& record) {
  auto text = TranscriptEventJsonContext::Write(record);
  EXPECT_TRUE(text) << text.error().message;
  return text ? *text : std::string();
}

// The parse result is dereferenced unchecked, so the text has to be valid JSON.
json::JsonElement SideElement(std::string_view text) { return *json::ParseElement(text); }

TEST(SideEventsTest, EachRecordWritesItsKeysByTheirRules) {
  EXPECT_EQ(Json(MuseUsageBackfill{}), "{}");
  // Two keys are written as null even when unset; the other members of this record appear only
  // once they carry something, and the truncated flag only when true.
  EXPECT_EQ(Json(ContextCompactedEvent{}), R"({"replacement_history":null,"encrypted_content":null})");

  ContextCompactedEvent boundary;
  boundary.pre_tokens = 150000;
  boundary.post_tokens = 12000;
  boundary.trigger = "auto";
  EXPECT_EQ(Json(boundary),
            R"({"replacement_history":null,"encrypted_content":null,"pre_tokens":150000,"post_tokens":12000,)"
            R"("trigger":"auto"})");

  ContextCompactedEvent cut;
  cut.replacement_history = SideElement("[]");
  cut.replacement_history_truncated = true;
  cut.replacement_history_bytes = 65537;
  cut.replacement_history_entries = 3;
  EXPECT_EQ(Json(cut),
            R"({"replacement_history":[],"encrypted_content":null,"replacement_history_truncated":true,)"
            R"("replacement_history_bytes":65537,"replacement_history_entries":3})");

  // The id is parsed from upper case and written in lower case.
  UserMessageRetractedEvent retracted{*json::Guid::Parse("0F8FAD5B-D9CB-469F-A165-70867728950E")};
  EXPECT_EQ(Json(retracted), R"({"message_id":"0f8fad5b-d9cb-469f-a165-70867728950e"})");

  // Unset counts follow two rules here: output_tokens and cache_read_tokens are written as 0, the
  // optional ones as null. An empty target list is still written, as [].
  CodexUsageBackfilledEvent codex;
  codex.model = "gpt-5";
  codex.input_tokens = 10;
  codex.occupancy_tokens = 99;
  EXPECT_EQ(Json(codex),
            R"({"model":"gpt-5","input_tokens":10,"output_tokens":0,"cache_read_tokens":0,"reasoning_tokens":null,)"
            R"("cache_write_tokens":null,"model_context_window":null,"occupancy_tokens":99,"targets":[]})");
  // The searched text runs from the key to the closing bracket, so it also fixes that there is one
  // target with just these four keys.
  codex.targets.push_back({"e1", "AssistantTextGenerated", std::nullopt, false});
  EXPECT_NE(Json(codex).find(R"("targets":[{"event_id":"e1","event_type":"AssistantTextGenerated",)"
                             R"("tool_name":null,"is_echo":false}])"),
            std::string::npos);

  CopilotSessionMetrics metrics;
  metrics.request_id = "r1";
  metrics.total_nano_aiu = 5;
  EXPECT_EQ(Json(metrics),
            R"({"total_nano_aiu":5,"total_premium_requests":null,"request_id":"r1","run_marker":null,)"
            R"("lines_added":null,"lines_removed":null,"files_modified_count":null,"files_modified":null})");

  EXPECT_EQ(Json(KiroUsageBackfill{}), R"({"credits":0,"context_usage_percentage":null})");
  EXPECT_EQ(Json(KiroUsageBackfill{0.25, 12.5}), R"({"credits":0.25,"context_usage_percentage":12.5})");

  CopilotUsageBackfill copilot;
  copilot.request_cost = 0.1;
  copilot.cache_write_tokens = 3;
  EXPECT_EQ(Json(copilot),
            R"({"model":null,"input_tokens":0,"output_tokens":0,"cache_read_tokens":0,"cache_write_tokens":3,)"
            R"("reasoning_tokens":null,"session_model":null,"request_count":null,"request_cost":0.1,"nano_aiu":null})");
  // The four counts differ, so two swapped fields would show.
  EXPECT_EQ(Json(AntigravityUsageBackfill{"m", 1, 2, 3, 4}),
            R"({"model":"m","input_tokens":1,"output_tokens":2,"cache_read_tokens":3,"cache_write_tokens":4})");
}

TEST(SideEventsTest, TextIsEscapedConservativelyAndRawNumbersKeepTheirDigits) {
  AntigravityUsageBackfill usage;
  usage.model = "é<&>\"'+`\\\n\t\x01\x7f😀";
  const std::string expected =
      R"({"model":"\u00E9\u003C\u0026\u003E\u0022\u0027\u002B\u0060\\\n\t\u0001\u007F\uD83D\uDE00",)";
  // Only the start of the record is compared; the counts after the model are left aside.
  EXPECT_EQ(Json(usage).substr(0, expected.size()), expected);

  ContextCompactedEvent event;
  // Numbers must come out as spelled: 1.0 and 2.50 keep their zeros, and 1E+400, beyond the range
  // of a double, survives. Blanks between tokens go, and strings are escaped anew.
  event.replacement_history = SideElement("[ {\"n\" : 1.0, \"big\": 1E+400 , \"s\":\"<x>\"} ,\n 2.50 ]");
  EXPECT_EQ(Json(event),
            R"({"replacement_history":[{"n":1.0,"big":1E+400,"s":"\u003Cx\u003E"},2.50],"encrypted_content":null})");
}

TEST(SideEventsTest, PeakCandidateIsDerivedAndNeverWritten) {
  CodexUsageBackfilledEvent event;
  event.input_tokens = 10;
  event.cache_read_tokens = 5;
  // Without a target the result is 0, although the counts already add up to 15.
  EXPECT_EQ(event.PeakCandidateTokens(), 0);
  // A default target is enough, as only the list being non-empty matters here. The sum is then 10
  // + 5 = 15, and 17 with the cache writes; the occupancy of 40 set last is returned in place of
  // 17.
  event.targets.push_back({});
  EXPECT_EQ(event.PeakCandidateTokens(), 15);
  event.cache_write_tokens = 2;
  EXPECT_EQ(event.PeakCandidateTokens(), 17);
  event.occupancy_tokens = 40;
  EXPECT_EQ(event.PeakCandidateTokens(), 40);
  EXPECT_EQ(Json(event).find("peak"), std::string::npos);
}

// A JSON array whose source text is exactly `size` bytes: a string padded
// with blanks between the tokens (which count toward the measure).
std::string ArrayOfSize(size_t size, std::string_view first = R"({"type":"compaction","v":1})") {
  std::string text = "[";
  text += first;
  text += ",\"x\"";
  // One byte is held back for the closing bracket. With the default entry the text is 32 bytes by
  // now, so a size of 65536 takes 65503 blanks. The size must be at least one more than the text
  // so far, or the unsigned subtraction wraps around.
  text.append(size - text.size() - 1, ' ');
  text += "]";
  return text;
}

// Wraps the history as property "h" so that it is looked up as a member of a parsed line. The
// document is local and gone when callers write the event, so the event's history must stay valid
// without it.
ContextCompactedEvent BuildFrom(const std::string& line, std::optional<std::string> encrypted = std::nullopt) {
  auto document = JsonDocument::Parse("{\"h\":" + line + "}");
  EXPECT_TRUE(document);
  return CompactionHistoryBound::Build(JsonElementExtensions::Prop(document->Root(), "h"), std::move(encrypted));
}

TEST(CompactionHistoryBoundTest, TheBudgetIsInclusiveAndMeasuredOnTheSourceText) {
  const ContextCompactedEvent at_budget = BuildFrom(ArrayOfSize(65536));
  EXPECT_FALSE(at_budget.replacement_history_truncated);
  EXPECT_EQ(at_budget.replacement_history_bytes, std::nullopt);
  EXPECT_EQ(Json(at_budget),
            R"({"replacement_history":[{"type":"compaction","v":1},"x"],"encrypted_content":null})");

  // One byte more and the "x" entry is dropped, yet the reported size and the count of 2 describe
  // the history before the cut.
  const ContextCompactedEvent over = BuildFrom(ArrayOfSize(65537), "secret");
  EXPECT_TRUE(over.replacement_history_truncated);
  EXPECT_EQ(Json(over),
            R"({"replacement_history":[{"type":"compaction","v":1}],"encrypted_content":"secret",)"
            R"("replacement_history_truncated":true,"replacement_history_bytes":65537,)"
            R"("replacement_history_entries":2})");
}

TEST(CompactionHistoryBoundTest, OversizedHistoriesAreCutToCompactionEntriesOrDropped) {
  // The padding alone is over the budget of 65536 bytes, so each case below takes the oversized
  // path.
  const std::string pad(70000, 'p');
  struct Case {
    std::string history;
    std::string expected;
  };
  // An entry is kept only if its "type" is exactly the string "compaction": a capital letter, a
  // leading blank, a number or another key does not match. The expected byte counts include blanks
  // and punctuation, so editing a history means recounting them.
  const std::vector<Case> cases = {
      // No compaction entry at all: the empty array.
      {"[\"" + pad + "\", {\"type\":\"Compaction\"}, {\"type\":\" compaction\"}, {\"type\":1}, {\"kind\":\"compaction\"}]",
       R"({"replacement_history":[],"encrypted_content":null,"replacement_history_truncated":true,)"
       R"("replacement_history_bytes":70086,"replacement_history_entries":5})"},
      // The entries keep their order and members; a repeated "type" counts by its last occurrence.
      {"[{\"type\":\"compaction\", \"a\" : 1}, \"" + pad + "\", {\"type\":\"x\",\"type\":\"compaction\",\"b\":2}]",
       R"({"replacement_history":[{"type":"compaction","a":1},{"type":"x","type":"compaction","b":2}],)"
       R"("encrypted_content":null,"replacement_history_truncated":true,"replacement_history_bytes":70076,)"
       R"("replacement_history_entries":3})"},
      // The compaction entries alone exceed the budget.
      {"[{\"type\":\"compaction\",\"c\":\"" + pad + "\"}]",
       R"({"replacement_history":null,"encrypted_content":null,"replacement_history_truncated":true,)"
       R"("replacement_history_bytes":70030,"replacement_history_entries":1})"},
      // An object: dropped, no entry count.
      {"{\"type\":\"compaction\",\"c\":\"" + pad + "\"}",
       R"({"replacement_history":null,"encrypted_content":null,"replacement_history_truncated":true,)"
       R"("replacement_history_bytes":70028})"},
  };
  // The label is cut to 40 characters to keep the padding out of a failure message.
  for (const Case& c : cases) EXPECT_EQ(Json(BuildFrom(c.history)), c.expected) << c.history.substr(0, 40);

  // The cut array is measured after escaping: 12,000 non-ASCII characters
  // are 24,000 bytes of source but 72,000 bytes escaped.
  std::string wide;
  for (int i = 0; i < 12000; ++i) wide += "é";
  // The run of q's is needed to bring the source to just over 74,000 bytes and so trigger the cut.
  // The remaining compaction entry would fit by its source length of about 24,000; only its
  // escaped length rules it out.
  const ContextCompactedEvent escaped =
      BuildFrom("[{\"type\":\"compaction\",\"t\":\"" + wide + "\"}, \"" + std::string(50000, 'q') + "\"]");
  EXPECT_TRUE(escaped.replacement_history_truncated);
  EXPECT_EQ(escaped.replacement_history, std::nullopt);
}

// A history that is absent and one that is JSON null give the same result, with neither counted as
// truncated.
TEST(CompactionHistoryBoundTest, NoHistoryCarriesOnlyTheEncryptedContent) {
  EXPECT_EQ(Json(CompactionHistoryBound::Build(std::nullopt, "enc")),
            R"({"replacement_history":null,"encrypted_content":"enc"})");
  EXPECT_EQ(Json(BuildFrom("null")), R"({"replacement_history":null,"encrypted_content":null})");
}

}  // namespace
}  // namespace drav
