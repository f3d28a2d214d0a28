/*
 * Checks three steps at the end of a recorded session: which reason to give, whether to post the
 * end at all, and the exact body to post. Nothing is shared between the calls, so each case stands
 * alone. Bodies are compared as whole strings, so member order and escaping count as much as the
 * values.
 */
#include "recording/session_end.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "recording/recorded_source.h"

namespace drav {
namespace {

TEST(SessionEndTest, TheFirstConditionThatHoldsNamesTheReason) {
  struct Case {
    std::vector<bool> conditions;
    std::optional<std::string_view> reason;
  };
  // The position of a condition is its rank: with the third and fourth both true the answer is
  // parent_dead_ceiling, not idle_timeout. With none true there is no reason.
  const std::vector<Case> cases = {
      {{true, true, true, true, true}, "parent_exited"},
      {{false, true, false, false, true}, "crew_finished"},
      {{false, false, true, true, false}, "parent_dead_ceiling"},
      {{false, false, false, true, true}, "idle_timeout"},
      {{false, false, false, false, true}, "session_shutdown"},
      {{false, false, false, false, false}, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto& b = c.conditions;
    EXPECT_EQ(SessionEnd::DecideEndReason(b[0], b[1], b[2], b[3], b[4]), c.reason);
  }
}

TEST(SessionEndTest, HeldElsewhereFollowsAndACheckedSourceIsLeftElsePost) {
  const RecordedSource source{.session_id = "s1"};
  auto yes = [](const RecordedSource&) { return true; };
  auto no = [](const RecordedSource&) { return false; };
  // The check would say yes here too, so 1 shows that being held elsewhere is decided first. With
  // no source the answer is 0, the same as for a source that the check turns down.
  EXPECT_EQ(SessionEnd::DecideSessionEnd(true, &source, yes), 1);
  EXPECT_EQ(SessionEnd::DecideSessionEnd(false, &source, yes), 2);
  EXPECT_EQ(SessionEnd::DecideSessionEnd(false, &source, no), 0);
  EXPECT_EQ(SessionEnd::DecideSessionEnd(false, nullptr, yes), 0);
}

TEST(SessionEndTest, TheEndBodyKeepsItsMemberOrderAnEmptyCwdAndTheRunWhenKnown) {
  const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  EXPECT_EQ(SessionEnd::ParentExitEndBody("s1", "/p/s1.jsonl", std::nullopt, "parent_exited", at, {}),
            R"({"session_id":"s1","transcript_path":"/p/s1.jsonl","cwd":"","hook_event_name":"session_end",)"
            R"("reason":"parent_exited","ended_at":"2023-11-14T22:13:20.0000000\u002B00:00"})");
  EXPECT_EQ(SessionEnd::ParentExitEndBody("s1", "/p", std::string("/repo"), "parent_exited", at,
                                          SessionEndRun{.agent_host_id = "h", .daemon_epoch = "e"}),
            R"({"session_id":"s1","transcript_path":"/p","cwd":"/repo","hook_event_name":"session_end",)"
            R"("reason":"parent_exited","ended_at":"2023-11-14T22:13:20.0000000\u002B00:00",)"
            R"("agent_host_id":"h","daemon_epoch":"e"})");
}

}  // namespace
}  // namespace drav
