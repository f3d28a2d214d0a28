/*
 * Checks the token, cost and credit figures taken from Copilot's usage records, checkpoints,
 * shutdown summaries and request credits. What a shutdown reports depends on the lines before it:
 * usage records, replies with output counts and fork links each take away figures that would
 * otherwise be counted twice. The tests therefore replay a short run into one context and then
 * compare complete payloads and event ids.
 */
#include "transcripts/copilot/copilot_usage_lines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/transcripts/copilot/copilot_transcript_lines.h"
#include "transcripts/canonical_event_json.h"
#include "transcripts/transcript_ids.h"

namespace drav {
namespace {

using namespace testing_support;

constexpr std::string_view kCopilotUsageTime = "2026-03-01T10:10:00Z";

// The optional arguments follow the member order of the struct; the last three are the request
// count, the cost and the nano units that only shutdown summaries fill in here.
CopilotUsageBackfill ExpectedBackfill(std::string model, int64_t input, int64_t output, int64_t cache_read, int64_t cache_write,
                              std::optional<int64_t> reasoning = std::nullopt,
                              std::optional<std::string> session_model = std::nullopt,
                              std::optional<int64_t> count = std::nullopt, std::optional<double> cost = std::nullopt,
                              std::optional<int64_t> nano = std::nullopt) {
  return CopilotUsageBackfill{std::move(model), input,         output, cache_read, cache_write, reasoning,
                              std::move(session_model), count, cost,   nano};
}

// The third member is left empty in every checkpoint expectation. A missing `cumulative` is
// distinct from true, so it stays optional.
CopilotSessionMetrics ExpectedMetrics(std::optional<int64_t> nano, std::optional<double> premium,
                              std::optional<bool> cumulative, std::optional<json::Guid> run,
                              std::optional<int32_t> added = std::nullopt, std::optional<int32_t> removed = std::nullopt,
                              std::optional<int32_t> files_count = std::nullopt,
                              std::optional<std::vector<std::string>> files = std::nullopt) {
  return CopilotSessionMetrics{nano, premium, std::nullopt, cumulative, run, added, removed, files_count,
                               std::move(files)};
}

CopilotUsageBackfill BackfillOf(const CanonicalEvent& event) { return std::get<CopilotUsageBackfill>(event.payload); }

TEST(CopilotUsageLinesTest, UsageRecords) {
  struct Case {
    std::string usage;
    std::string extra;
    std::optional<CopilotUsageBackfill> expected;  // none: nothing, and the record is not counted
  };
  // Input is reported without the cached part: 1000 - 100 = 900 in the second case. In the first,
  // 1000 - 800 - 300 would be -100 and becomes 0. A record with an agent id leaves the session
  // model empty, since it says nothing about the main session's model. In the third, 12.0 and "5"
  // aren't integers and count as 0, yet the record still gives an event.
  const std::vector<Case> cases = {
      {R"({"model":"gpt-5","inputTokens":1000,"outputTokens":40,"cacheReadTokens":800,"cacheWriteTokens":300})", "",
       ExpectedBackfill("gpt-5", 0, 40, 800, 300, std::nullopt, "gpt-5")},
      {R"({"model":"gpt-5","inputTokens":1000,"cacheReadTokens":100,"reasoningTokens":9})", R"("agentId":"sub")",
       ExpectedBackfill("gpt-5", 900, 0, 100, 0, 9, std::nullopt)},
      {R"({"model":"m","inputTokens":12.0,"outputTokens":"5"})", "", ExpectedBackfill("m", 0, 0, 0, 0, std::nullopt, "m")},
      {R"({"model":"","inputTokens":1})", "", std::nullopt},
      {R"({"inputTokens":1})", "", std::nullopt},
  };
  for (const Case& c : cases) {
    CopilotTranscript transcript;
    const std::string line = CopilotLine("session.usage_record", R"({"usage":)" + c.usage + "}", kCopilotUsageTime, c.extra);
    auto events = transcript.Events(line);
    // The flag makes a later shutdown leave out its token counts. A record refused for want of a
    // model must not set it, or its tokens would be reported nowhere.
    EXPECT_EQ(transcript.context().saw_usage_records, c.expected.has_value()) << line;
    if (!c.expected) {
      EXPECT_TRUE(events.empty()) << line;
      continue;
    }
    ASSERT_EQ(events.size(), 1u) << line;
    EXPECT_EQ(events[0].event_type, "CopilotUsageBackfilled");
    EXPECT_EQ(events[0].event_id, TranscriptIds::Xxh3(line));
    EXPECT_EQ(BackfillOf(events[0]), *c.expected) << line;
  }
}

TEST(CopilotUsageLinesTest, CheckpointsReportTotalsOfTheRun) {
  CopilotTranscript transcript;
  const std::string start = StartLine("2026-03-01T10:00:00Z");
  transcript.Events(start);
  // The start line has no id, so the run marker is the hash of its text.
  const json::Guid run = TranscriptIds::Xxh3(start);
  struct Case {
    std::string data;
    std::optional<CopilotSessionMetrics> expected;
  };
  // Watermarks alone are nothing to report, but next to totals even an empty object marks them as
  // cumulative. A total of 0 is still a figure. 4294967296 is 2^32 and doesn't fit 32 bits, so
  // that count is dropped, not wrapped to 0. The number 7 is not a file name, which leaves two
  // files; an empty list gives a count of 0, not none.
  const std::vector<Case> cases = {
      {R"({"usageAccountingWatermarks":{"a":3}})", std::nullopt},
      {R"({"totalNanoAiu":0})", ExpectedMetrics(0, std::nullopt, std::nullopt, run)},
      {R"({"totalNanoAiu":5,"totalPremiumRequests":1.5,"usageAccountingWatermarks":{},)"
       R"("codeChanges":{"linesAdded":3,"linesRemoved":4294967296,"filesModified":["a.cc",7,"b.h"]}})",
       ExpectedMetrics(5, 1.5, true, run, 3, std::nullopt, 2, std::vector<std::string>{"a.cc", "b.h"})},
      {R"({"codeChanges":{"filesModified":[]}})",
       ExpectedMetrics(std::nullopt, std::nullopt, std::nullopt, run, std::nullopt, std::nullopt, 0, std::vector<std::string>{})},
  };
  for (const Case& c : cases) {
    const std::string line = CopilotLine("session.usage_checkpoint", c.data, kCopilotUsageTime);
    auto events = transcript.Events(line);
    if (!c.expected) {
      EXPECT_TRUE(events.empty()) << line;
      continue;
    }
    ASSERT_EQ(events.size(), 1u) << line;
    EXPECT_EQ(events[0].event_type, "CopilotSessionMetrics");
    EXPECT_EQ(events[0].event_id, TranscriptIds::Xxh3(line));
    EXPECT_EQ(std::get<CopilotSessionMetrics>(events[0].payload), *c.expected) << line;
  }
}

// A shutdown summary after the lines of a run; the events' models, ids (by
// label: "" the record id, else the sibling's) and payloads.
struct ShutdownCase {
  std::string name;
  std::vector<std::string> run;  // lines after the start
  std::string data;
  std::vector<std::pair<std::string, CopilotUsageBackfill>> backfills;
  bool metrics = false;
};

// A summary repeats figures that earlier lines may already have reported. Each case sets up such a
// run and lists what is still left to report.
TEST(CopilotUsageLinesTest, ShutdownSummaries) {
  const std::string fork = ForkLine(ForkMessage(kParentSession, kForkSession));
  const std::string usage_record =
      CopilotLine("session.usage_record", R"({"usage":{"model":"m","inputTokens":1}})", kCopilotUsageTime);
  // The two replies differ only in the output count. Whether any reply carried one decides if the
  // summary's output tokens are used.
  const std::string quiet_reply = CopilotLine("assistant.message", R"({"content":"hi"})", kCopilotUsageTime);
  const std::string counted_reply = CopilotLine("assistant.message", R"({"content":"hi","outputTokens":3})", kCopilotUsageTime);
  // Model a has 100 - 30 = 70 uncached input tokens; b is the current model and also brings
  // requests, a cost and nano units.
  const std::string two_models =
      R"({"currentModel":"b","modelMetrics":{"a":{"usage":{"inputTokens":100,"outputTokens":7,"cacheReadTokens":30}},)"
      R"("b":{"usage":{"inputTokens":50,"outputTokens":9},"requests":{"count":2,"cost":1},"totalNanoAiu":70}}})";
  // Output is filled in only when the run had replies and none carried a count. That is why the 7
  // and 9 of the two models become 0 in a run without replies, while the 4 after the quiet reply
  // is kept. With usage records or watermarks the tokens are all 0, but an event still appears. A
  // fork names just its current model, because the summary's figures include the parent's.
  const std::vector<ShutdownCase> cases = {
      {"accounted by usage records",
       {usage_record},
       R"({"modelMetrics":{"m":{"usage":{"inputTokens":50},"requests":{"count":2,"cost":1}}}})",
       {{"", ExpectedBackfill("m", 0, 0, 0, 0, std::nullopt, std::nullopt, 2, 1.0)}}},
      {"two entries with tokens, in order",
       {},
       two_models,
       {{"", ExpectedBackfill("a", 70, 0, 30, 0)},
        {"usage:b", ExpectedBackfill("b", 50, 0, 0, 0, std::nullopt, "b", 2, 1.0, 70)}}},
      {"only the second has tokens: it comes first",
       {},
       R"({"modelMetrics":{"a":{"requests":{"count":1}},"b":{"usage":{"inputTokens":5}}}})",
       {{"", ExpectedBackfill("b", 5, 0, 0, 0)},
        {"usage:a", ExpectedBackfill("a", 0, 0, 0, 0, std::nullopt, std::nullopt, 1)}}},
      {"nothing to report", {}, R"({"modelMetrics":{"a":{"usage":{"outputTokens":4}},"":{"usage":{"inputTokens":1}}}})", {}},
      {"output filled when no reply carried it",
       {quiet_reply},
       R"({"modelMetrics":{"a":{"usage":{"inputTokens":10,"outputTokens":4}}}})",
       {{"", ExpectedBackfill("a", 10, 4, 0, 0)}}},
      {"output left out when a reply carried it",
       {counted_reply},
       R"({"modelMetrics":{"a":{"usage":{"inputTokens":10,"outputTokens":4}}}})",
       {{"", ExpectedBackfill("a", 10, 0, 0, 0)}}},
      {"accounted by watermarks",
       {quiet_reply},
       R"({"usageAccountingWatermarks":{"x":1},"modelMetrics":{"a":{"usage":{"inputTokens":10,"outputTokens":4}}}})",
       {{"", ExpectedBackfill("a", 0, 0, 0, 0)}}},
      {"a fork: the current model alone, without counts or costs",
       {fork},
       two_models,
       {{"", ExpectedBackfill("b", 0, 0, 0, 0, std::nullopt, "b")}}},
      {"metrics last",
       {},
       R"({"totalNanoAiu":9,"modelMetrics":{"a":{"usage":{"inputTokens":1}}}})",
       {{"", ExpectedBackfill("a", 1, 0, 0, 0)}},
       true},
  };
  for (const ShutdownCase& c : cases) {
    CopilotTranscript transcript;
    // A fresh transcript for each case keeps the flags of one run out of the next. The 10:10 lines
    // are later than this start, so they count as the session's own.
    transcript.Events(StartLine("2026-03-01T10:00:00Z"));
    for (const std::string& line : c.run) transcript.Events(line);
    const std::string line = CopilotLine("session.shutdown", c.data, kCopilotUsageTime);
    auto events = transcript.Events(line);
    const json::Guid record = TranscriptIds::Xxh3(line);
    // Stops the test on a wrong count, because the loop below indexes events by position.
    ASSERT_EQ(events.size(), c.backfills.size() + (c.metrics ? 1 : 0)) << c.name;
    for (size_t i = 0; i < c.backfills.size(); ++i) {
      const auto& [label, expected] = c.backfills[i];
      // One line can give several events, which need separate ids. The first backfill takes the
      // record's id and the others derive theirs from it and a label such as "usage:b", so
      // projecting the line again gives the same set.
      EXPECT_EQ(events[i].event_id, label.empty() ? record : TranscriptIds::Sibling(record, label)) << c.name;
      EXPECT_EQ(BackfillOf(events[i]), expected) << c.name << " #" << i;
    }
    if (c.metrics) {
      EXPECT_EQ(events.back().event_type, "CopilotSessionMetrics") << c.name;
      EXPECT_EQ(events.back().event_id, TranscriptIds::Sibling(record, "session-metrics")) << c.name;
    }
  }
}

TEST(CopilotUsageLinesTest, RequestCreditsAndTheirJsonForm) {
  CopilotTranscript transcript;
  // Each line breaks one rule: a negative total, no request id, an empty request id, and a total
  // that isn't a whole number. Zero is accepted below.
  for (const std::string_view data : {R"({"requestId":"r1","totalNanoAiu":-1})", R"({"totalNanoAiu":5})",
                                      R"({"requestId":"","totalNanoAiu":5})", R"({"requestId":"r1","totalNanoAiu":1.5})"}) {
    EXPECT_TRUE(transcript.Events(CopilotLine("drav.vscode_request_credits", data)).empty()) << data;
  }
  auto events = transcript.Events(CopilotLine("drav.vscode_request_credits", R"({"requestId":"r1","totalNanoAiu":0})"));
  ASSERT_EQ(events.size(), 1u);
  // Unset members are written as null, and the order of the members is part of the expected text.
  EXPECT_EQ(CanonicalEventJson::Write(events[0].payload).value(),
            R"({"total_nano_aiu":0,"total_premium_requests":null,"request_id":"r1","run_marker":null,)"
            R"("lines_added":null,"lines_removed":null,"files_modified_count":null,"files_modified":null})");
}

// Outside a fork the total is returned unchanged and the parent's figure is ignored. In a fork the
// parent's is subtracted: 10 - 4 = 6, while 3 - 4 stops at 0. If either figure is missing in a
// fork, the result is none, not a guess.
TEST(CopilotUsageLinesTest, OwnSpend) {
  using Lines = CopilotUsageLines;
  EXPECT_EQ(Lines::OwnSpend(std::optional<int64_t>(10), std::optional<int64_t>(4), false), 10);
  EXPECT_EQ(Lines::OwnSpend(std::optional<int64_t>(10), std::optional<int64_t>(4), true), 6);
  EXPECT_EQ(Lines::OwnSpend(std::optional<int64_t>(3), std::optional<int64_t>(4), true), 0);
  EXPECT_EQ(Lines::OwnSpend(std::optional<int64_t>(10), std::nullopt, true), std::nullopt);
  EXPECT_EQ(Lines::OwnSpend(std::optional<int64_t>(), std::optional<int64_t>(4), true), std::nullopt);
  // Subtracting -1 from the largest value would overflow, which is undefined for signed integers,
  // so the result stays at the maximum.
  EXPECT_EQ(Lines::OwnSpend(std::optional<int64_t>(INT64_MAX), std::optional<int64_t>(-1), true), INT64_MAX);
  EXPECT_EQ(Lines::OwnSpend(std::optional<double>(3.0), std::optional<double>(2.5), true), 0.5);
}

}  // namespace
}  // namespace drav
