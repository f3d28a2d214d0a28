#include "transcripts/grok/grok_subagents.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace drav {
namespace {

constexpr char kGrokChildA[] = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr char kGrokChildB[] = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

std::string Announcement(const std::string& method, const std::string& update) {
  return R"({"method":")" + method + R"(","params":{"sessionId":"s","update":)" + update + "}}";
}

std::string Spawned(const std::string& child, const std::string& type_member = "") {
  return Announcement("_x.ai/session/update",
                      R"({"sessionUpdate":"subagent_spawned","child_session_id":")" + child + "\"" + type_member + "}");
}

std::string Finished(const std::string& child, const std::string& type_member = "") {
  return Announcement("_x.ai/session/update", R"({"sessionUpdate":"subagent_finished","child_session_id":")" + child +
                                                  "\"" + type_member + "}");
}

TEST(GrokSubagentsTest, ReadsTheAnnouncementsOfTheVendorMethodOnly) {
  struct Case {
    std::string line;
    std::optional<GrokSubagentEvent> event;
  };
  const std::vector<Case> cases = {
      {Spawned(kGrokChildA, R"(,"subagent_type":"explore")"), GrokSubagentEvent{kGrokChildA, "explore", false}},
      {Finished(kGrokChildA), GrokSubagentEvent{kGrokChildA, std::nullopt, true}},
      // The spelling some releases write, without the underscore.
      {Announcement("x.ai/session/update",
                    R"({"sessionUpdate":"subagent_spawned","child_session_id":")" + std::string(kGrokChildB) + "\"}"),
       GrokSubagentEvent{kGrokChildB, std::nullopt, false}},
      {Spawned(kGrokChildA, R"(,"subagent_type":7)"), GrokSubagentEvent{kGrokChildA, std::nullopt, false}},
      // The plain ACP method, a child id that is no GUID, an empty one,
      // another update kind, and text that is not JSON.
      {Announcement("session/update",
                    R"({"sessionUpdate":"subagent_spawned","child_session_id":")" + std::string(kGrokChildA) + "\"}"),
       std::nullopt},
      {Spawned("not-a-guid"), std::nullopt},
      {Spawned(""), std::nullopt},
      {Announcement("_x.ai/session/update",
                    R"({"sessionUpdate":"subagent_paused","child_session_id":")" + std::string(kGrokChildA) + "\"}"),
       std::nullopt},
      {R"({"method":"_x.ai/session/update","subagent_spawned")", std::nullopt},
      {R"({"method":"_x.ai/session/update","params":{"update":"subagent_spawned"}})", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(GrokSubagents::ReadLine(c.line), c.event) << c.line;
  // Lines are read in order; those without an announcement give nothing.
  const std::vector<std::string> lines = {Spawned(kGrokChildA), R"({"method":"session/update"})",
                                          Finished(kGrokChildB)};
  const std::vector<GrokSubagentEvent> events = GrokSubagents::Read(lines);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].child_session_id, kGrokChildA);
  EXPECT_TRUE(events[1].finished);
  EXPECT_EQ(
      events[1].ToString(),
      "GrokSubagentEvent { ChildSessionId = 7c9e6679-7425-40de-944b-e07fc1f90ae7, SubagentType = , Finished = True }");
}

TEST(GrokSubagentsTest, TheAgentIdIsTheChildIdWithoutDashes) {
  EXPECT_EQ(GrokSubagents::AgentId(kGrokChildA), "0f8fad5bd9cb469fa16570867728950e");
  EXPECT_EQ(GrokSubagents::AgentId("0F8FAD5B-D9CB"), "0F8FAD5BD9CB");
}

TEST(GrokSubagentsTest, TheTrackerMovesEachChildThroughItsStates) {
  GrokSubagentTracker tracker;
  using Child = GrokSubagentTracker::Child;
  // A finish for a child never announced makes it known; a spawned child
  // without a type takes the first type a later event names, and keeps it.
  const std::vector<GrokSubagentEvent> events = {
      {kGrokChildB, std::nullopt, true},
      {kGrokChildA, std::nullopt, false},
      {kGrokChildA, "explore", true},
      {kGrokChildA, "review", false},
  };
  tracker.Observe(events);
  EXPECT_EQ(tracker.AwaitingStart(), (std::vector<Child>{{kGrokChildB, std::nullopt}, {kGrokChildA, "explore"}}));
  EXPECT_TRUE(tracker.Active().empty());
  // Observing the same events again changes nothing.
  tracker.Observe(events);
  EXPECT_EQ(tracker.known_children().size(), 2u);

  // Both finished before their start was accepted: straight to awaiting stop.
  tracker.started_children.insert(kGrokChildA);
  EXPECT_EQ(tracker.AwaitingStart(), (std::vector<Child>{{kGrokChildB, std::nullopt}}));
  EXPECT_EQ(tracker.AwaitingStop(), (std::vector<Child>{{kGrokChildA, "explore"}}));
  tracker.stopped_children.insert(kGrokChildA);
  EXPECT_TRUE(tracker.AwaitingStop().empty());

  // A started child that has not finished is active until it does.
  GrokSubagentTracker running;
  running.Observe({{kGrokChildA, std::nullopt, false}});
  running.started_children.insert(kGrokChildA);
  EXPECT_EQ(running.Active(), (std::vector<Child>{{kGrokChildA, std::nullopt}}));
  const std::vector<Child> snapshot = running.Active();
  running.Observe({{kGrokChildA, std::nullopt, true}});
  EXPECT_EQ(snapshot.size(), 1u);
  EXPECT_TRUE(running.Active().empty());
  EXPECT_EQ(running.AwaitingStop().size(), 1u);
}

}  // namespace
}  // namespace drav
