// Usage readings from the rate-limit snapshots of a Codex rollout: which
// lines give a reading, and what one drained batch records for the account.

#include "recording/codex/codex_rollout_readings.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/codex_accounts_double.h"

namespace drav {
namespace {

std::string TokenCount(const std::string& timestamp, double used_percent) {
  return R"({"timestamp":")" + timestamp +
         R"(","type":"event_msg","payload":{"type":"token_count","info":null,"rate_limits":{"primary":{"used_percent":)" +
         std::to_string(used_percent) + R"(,"window_minutes":300,"resets_at":1700000300}}}})";
}

json::DateTimeOffset At(const std::string& text) { return *json::DateTimeOffset::Parse(text); }

TEST(CodexRolloutReadingsTest, OnlyATimedTokenCountWithRateLimitsIsAReading) {
  struct Case {
    std::string name;
    std::string line;
    bool reading;
  };
  // The "not JSON" and "not an object" rows both contain the text token_count, so a plain text
  // search would let them through; parsing and the kind of the root value have to turn them down.
  // The response item row has a timestamp and a filled window, so its outer type alone
  // disqualifies it.
  const std::vector<Case> cases = {
      {"a snapshot", TokenCount("2026-12-19T10:00:00.5Z", 12.5), true},
      {"no token_count text", R"({"type":"event_msg","payload":{"type":"agent_message"}})", false},
      {"not JSON", "token_count {", false},
      {"not an object", R"(["token_count"])", false},
      {"no rate limits",
       R"({"timestamp":"2026-12-19T10:00:00Z","type":"event_msg","payload":{"type":"token_count","info":{}}})", false},
      {"rate limits of the wrong kind",
       R"({"timestamp":"2026-12-19T10:00:00Z","type":"event_msg","payload":{"type":"token_count","rate_limits":[]}})",
       false},
      {"a response item",
       R"({"timestamp":"2026-12-19T10:00:00Z","type":"response_item","payload":{"type":"token_count","rate_limits":{"primary":{"used_percent":1,"window_minutes":5}}}})",
       false},
      {"no timestamp",
       R"({"type":"event_msg","payload":{"type":"token_count","rate_limits":{"primary":{"used_percent":1,"window_minutes":5}}}})",
       false},
      {"a timestamp that is no date", TokenCount("yesterday", 1), false},
      {"an empty snapshot",
       R"({"timestamp":"2026-12-19T10:00:00Z","type":"event_msg","payload":{"type":"token_count","rate_limits":{}}})",
       false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CodexRolloutReadings::Parse(c.line).has_value(), c.reading) << c.name;
  }
  // The text carries no offset. Comparing instants in nanoseconds means a parse in the machine's
  // local zone would fail here wherever that zone is not UTC.
  const std::optional<ReadingObservation> reading = CodexRolloutReadings::Parse(TokenCount("2026-12-19T10:00:00", 12.5));
  ASSERT_TRUE(reading);
  EXPECT_EQ(reading->produced_at.ToUnixNanos(), At("2026-12-19T10:00:00Z").ToUnixNanos()) << "no offset is UTC";
  EXPECT_TRUE(reading->fresh);
  EXPECT_TRUE(reading->limit_state_known);
  ASSERT_EQ(reading->windows.size(), 1u);
}

TEST(CodexRolloutReadingsTest, ABatchRecordsItsReadingsOfTheCurrentLoginInLineOrder) {
  testing_support::FakeCodexAccounts accounts;
  accounts.account_home = "/home/u/.codex-work";
  EXPECT_FALSE(CodexRolloutReadings::For(accounts, "/home/u/.codex-work/sessions/r.jsonl", "/home/u"))
      << "no registered account";
  // The account's start time is the cut between logins, and the batch below shows it is inclusive:
  // a reading stamped exactly 10:00:00 is kept.
  accounts.account = CodexReadingAccount{.id = "acct-1", .observations_from = At("2026-12-19T10:00:00Z")};
  EXPECT_FALSE(CodexRolloutReadings::For(accounts, "/home/u/.codex/sessions/r.jsonl", "/home/u"))
      << "a rollout in no registered account's home";
  std::optional<CodexRolloutReadings> readings =
      CodexRolloutReadings::For(accounts, "/home/u/.codex-work/sessions/r.jsonl", "/home/u");
  ASSERT_TRUE(readings);

  // Six lines, four of them readings. The one at 09:59:59 falls a second before the cut and is
  // dropped, leaving 2, 3 and 4. The 10:05 line comes before the 10:01 line on purpose: sorting by
  // time would give 2, 4, 3.
  readings->Observe({TokenCount("2026-12-19T09:59:59Z", 1), R"({"type":"event_msg"})",
                     TokenCount("2026-12-19T10:00:00Z", 2), "not json", TokenCount("2026-12-19T10:05:00Z", 3),
                     TokenCount("2026-12-19T10:01:00Z", 4)});
  ASSERT_EQ(accounts.recorded.size(), 1u);
  EXPECT_EQ(accounts.recorded[0].account_id, "acct-1");
  std::vector<double> used;
  for (const ReadingObservation& o : accounts.recorded[0].observations) used.push_back(o.windows.at(0).used_percent);
  EXPECT_EQ(used, (std::vector<double>{2, 3, 4})) << "the earlier login's reading is left out";

  // Nothing of the current login, or no reading at all: nothing recorded.
  readings->Observe({TokenCount("2026-12-19T09:00:00Z", 5)});
  readings->Observe({R"({"type":"event_msg","payload":{"type":"agent_message"}})"});
  EXPECT_EQ(accounts.recorded.size(), 1u);
  // A refusing store loses that batch only.
  accounts.refuses = true;
  // The count goes from 1 to 3 over the next two calls, so the double counts the refused batch as
  // well, and the refusal does not keep the later batch from being recorded.
  readings->Observe({TokenCount("2026-12-19T11:00:00Z", 6)});
  accounts.refuses = false;
  readings->Observe({TokenCount("2026-12-19T11:01:00Z", 7)});
  EXPECT_EQ(accounts.recorded.size(), 3u);
}

}  // namespace
}  // namespace drav
