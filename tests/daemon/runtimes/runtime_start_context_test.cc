/*
 * Covers what a hosted agent is launched with and how its command list reaches a listener. A start
 * context is a value that is changed by copying, and the launch markers are derived from it and
 * written into a child's environment map. The marker tests compare whole maps, so a variable left
 * behind or added by mistake fails them as surely as a wrong value. The relay tests fix the order
 * between publishing and subscribing, including a publish made from within a callback.
 */
#include "daemon/runtimes/runtime_start_context.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "daemon/runtimes/hosted_agent_commands_relay.h"
#include "daemon/runtimes/hosted_launch_markers.h"
#include "recording/input_log.h"
#include "tests/support/commands_listener_double.h"

namespace drav {
namespace {

// The base that the tests vary through With. Members not set here keep their defaults, and some
// tests lean on that: the launches that leave is_review_flow alone expect the "hosted_agent" kind.
RuntimeStartContext StartContextForTest() {
  RuntimeStartContext context;
  context.agent_id = "a1";
  context.vendor = "claude";
  context.prompt = "fix the bug";
  context.tools = std::vector<std::string>{"Read", "Edit"};
  context.cols = 120;
  context.rows = 40;
  context.daemon_name = "laptop";
  context.work = WorkLocation::kOwnedWorktree;
  return context;
}

TEST(RuntimeStartContextTest, CopiesDifferOnlyInTheReplacedMember) {
  // Two separately built contexts must be equal, so members such as the tools list are compared by
  // content.
  EXPECT_EQ(StartContextForTest(), StartContextForTest());
  // Serves just as a distinct pointer to compare.
  auto log = std::make_shared<InputLog>("k", "/nonexistent/input-logs/k.journal", "/nonexistent/input-logs/k.json",
                                        SystemClock(), Logger("test"));
  // With runs the callback on a copy and returns that copy. Setting the log back to null below
  // must give a context equal to the original, which shows that no other member changed on the
  // way.
  RuntimeStartContext with_log = StartContextForTest().With([&](RuntimeStartContext& c) { c.input_log = log; });
  EXPECT_NE(with_log, StartContextForTest());
  EXPECT_EQ(with_log.input_log, log);
  EXPECT_EQ(with_log.With([](RuntimeStartContext& c) { c.input_log = nullptr; }), StartContextForTest());

  std::ostringstream text;
  text << with_log;
  // Searching backwards from position 0 can match only at the start, so this is a test of the
  // prefix. An empty member prints as nothing after its equals sign.
  EXPECT_EQ(text.str().rfind("RuntimeStartContext { AgentId = a1, Vendor = claude, SourceRepoPath = , ", 0), 0u)
      << text.str();
  EXPECT_NE(text.str().find("Tools = [Read, Edit]"), std::string::npos);
  EXPECT_NE(text.str().find("Work = OwnedWorktree"), std::string::npos);
  // The log prints as "set" and not as an address, which keeps the text the same from run to run.
  // The two spaces before the brace come from the empty last member.
  EXPECT_NE(text.str().find("InputLog = set, LaunchDispatchId =  }"), std::string::npos) << text.str();

  // The review plan a terminal factory adds is shown beside the review.
  EXPECT_NE(text.str().find("Review = , ReviewLaunch = , Cols = 120"), std::string::npos) << text.str();
}

TEST(InheritedHarnessSessionsTest, RemovesOnlyTheThreeSessionVariables) {
  // Holds none of the session variables, so the first Remove must be a no-op, not an error.
  EnvironmentMap untouched{{"PATH", "/bin"}, {"HOME", "/h"}};
  EnvironmentMap copy = untouched;
  InheritedHarnessSessions::Remove(copy);
  EXPECT_EQ(copy, untouched);
  EnvironmentMap inherited = untouched;
  inherited["CLAUDE_CODE_SESSION_ID"] = "s";
  inherited["DRAV_SESSION_ID"] = "d";
  inherited["CODEX_THREAD_ID"] = "t";
  InheritedHarnessSessions::Remove(inherited);
  EXPECT_EQ(inherited, untouched);
}

TEST(HostedLaunchMarkersTest, MarkerSetsOfEachKindOfLaunch) {
  struct Case {
    const char* name;
    bool review_flow;
    std::optional<std::string> flow_role;
    bool is_private;
    std::optional<std::string> daemon_name;
    EnvironmentMarkers markers;
  };
  // The role counts only in a review flow, and a blank one is left out. Private launches lose both
  // the agent id and the daemon name, whatever the flow. An empty daemon name yields no marker,
  // not a marker with an empty value.
  const Case cases[] = {
      {"hosted agent", false, std::nullopt, false, "laptop",
       {{"DRAV_SESSION_KIND", "hosted_agent"}, {"DRAV_DAEMON_AGENT_ID", "a1"}, {"DRAV_DAEMON_NAME", "laptop"}}},
      {"empty daemon name", false, std::nullopt, false, "",
       {{"DRAV_SESSION_KIND", "hosted_agent"}, {"DRAV_DAEMON_AGENT_ID", "a1"}}},
      {"private", false, std::nullopt, true, "laptop", {{"DRAV_SESSION_KIND", "hosted_agent"}}},
      {"flow reviewer", true, "reviewer", false, "laptop",
       {{"DRAV_SESSION_KIND", "flow_participant"},
        {"DRAV_FLOW_ROLE", "reviewer"},
        {"DRAV_DAEMON_AGENT_ID", "a1"},
        {"DRAV_DAEMON_NAME", "laptop"}}},
      {"private flow reviewer", true, "reviewer", true, "laptop",
       {{"DRAV_SESSION_KIND", "flow_participant"}, {"DRAV_FLOW_ROLE", "reviewer"}}},
      {"flow reviewer with blank role", true, "  ", true, "laptop", {{"DRAV_SESSION_KIND", "flow_participant"}}},
      {"non-flow launch with a role", false, "reviewer", true, "laptop", {{"DRAV_SESSION_KIND", "hosted_agent"}}},
  };
  for (const Case& c : cases) {
    RuntimeStartContext context = StartContextForTest().With([&](RuntimeStartContext& x) {
      x.is_review_flow = c.review_flow;
      x.flow_role = c.flow_role;
      x.is_private = c.is_private;
      x.daemon_name = c.daemon_name;
    });
    EXPECT_EQ(HostedLaunchMarkers::Markers(context), c.markers) << c.name;
  }
}

TEST(HostedLaunchMarkersTest, ApplyRemovesOnlyTheAgentMarkersAndSessionsWhileTheOverlayRemovesNothing) {
  // Stands for a daemon that was itself started inside a flow, so each marker already has a value
  // that could leak into a child.
  const EnvironmentMap daemon_environment{{"PATH", "/bin"},
                                          {"DRAV_SESSION_KIND", "flow_participant"},
                                          {"DRAV_FLOW_ROLE", "author"},
                                          {"DRAV_DAEMON_AGENT_ID", "daemon-own"},
                                          {"DRAV_DAEMON_NAME", "other-daemon"},
                                          {"CLAUDE_CODE_SESSION_ID", "s1"}};
  RuntimeStartContext private_launch = StartContextForTest().With([](RuntimeStartContext& c) { c.is_private = true; });

  EnvironmentMap child = daemon_environment;
  // For this private launch the kind is overwritten, and the inherited role, agent id and session
  // id are removed. The inherited daemon name stays, because Apply does not take that one out.
  HostedLaunchMarkers::Apply(child, private_launch);
  EXPECT_EQ(child, (EnvironmentMap{{"PATH", "/bin"},
                                   {"DRAV_SESSION_KIND", "hosted_agent"},
                                   {"DRAV_DAEMON_NAME", "other-daemon"}}));

  EnvironmentMap overlay = daemon_environment;
  HostedLaunchMarkers::ApplyOverlay(overlay, private_launch);
  // The overlay only sets values: the kind changes from "flow_participant" to "hosted_agent", and
  // the role, agent id and session id that Apply would remove are all still there.
  EnvironmentMap expected = daemon_environment;
  expected["DRAV_SESSION_KIND"] = "hosted_agent";
  EXPECT_EQ(overlay, expected);

  EnvironmentMap local{{"DRAV_SESSION_KIND", "flow_participant"}};
  // Takes the agent id and daemon name directly, without a start context, and replaces a kind that
  // is already present.
  HostedLaunchMarkers::ApplyLocal(local, "a9", "laptop");
  EXPECT_EQ(local, (EnvironmentMap{{"DRAV_SESSION_KIND", "hosted_agent"},
                                   {"DRAV_DAEMON_AGENT_ID", "a9"},
                                   {"DRAV_DAEMON_NAME", "laptop"}}));
}

// A child started over a copy of the daemon's environment is named as its
// agent, its daemon run and its server; a private one by none of the three
// (the daemon's own values are taken out too), only by the server it uses.
TEST(HostedLaunchMarkersTest, TheAgentEnvironmentNamesOnlyAnAgentThatIsNotPrivate) {
  const EnvironmentMap daemon_environment{{"PATH", "/bin"},
                                          {"DRAV_AGENT_ID", "inherited"},
                                          {"DRAV_DAEMON_ID", "inherited"},
                                          {"DRAV_DAEMON_EPOCH", "inherited"},
                                          {"DRAV_DAEMON_URL", "http://127.0.0.1:1/t"}};
  // The bridge address is set here but appears in neither expected map. The inherited
  // DRAV_DAEMON_URL is gone from both as well, and DRAV_URL carries server_url.
  const RuntimeStartContext launch = StartContextForTest().With([](RuntimeStartContext& c) {
    c.daemon_id = "d1";
    c.daemon_epoch = "e1";
    c.server_url = "https://team.example";
    c.daemon_bridge_url = "http://127.0.0.1:2/t";
  });
  struct Case {
    bool is_private;
    EnvironmentMap expected;
  };
  const Case cases[] = {
      {false,
       {{"PATH", "/bin"},
        {"DRAV_SESSION_KIND", "hosted_agent"},
        {"DRAV_DAEMON_AGENT_ID", "a1"},
        {"DRAV_DAEMON_NAME", "laptop"},
        {"DRAV_AGENT_ID", "a1"},
        {"DRAV_DAEMON_ID", "d1"},
        {"DRAV_DAEMON_EPOCH", "e1"},
        {"DRAV_URL", "https://team.example"}}},
      {true, {{"PATH", "/bin"}, {"DRAV_SESSION_KIND", "hosted_agent"}, {"DRAV_URL", "https://team.example"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.is_private ? "private" : "not private");
    // A fresh copy for each case, since the call changes the map in place.
    EnvironmentMap child = daemon_environment;
    HostedLaunchMarkers::ApplyWithAgentEnvironment(
        child, launch.With([&c](RuntimeStartContext& l) { l.is_private = c.is_private; }));
    EXPECT_EQ(child, c.expected);
  }
}

// Always holds exactly one command, which is what lets the listeners below call front().
HostedAgentCommandList CommandListNamed(std::string name) { return {HostedAgentCommand{std::move(name), "", std::nullopt}}; }

TEST(HostedAgentCommandsRelayTest, DeliversTheLatestListWhicheverSideComesFirst) {
  HostedAgentCommandsRelay relay;
  std::vector<std::string> seen;
  auto record = [&](const HostedAgentCommandList& list) { seen.push_back(list.front().name.value_or("")); };

  // With no listener yet, the relay keeps the list, and the next one replaces it. Subscribing then
  // delivers "second" before Subscribe returns, as the check straight after it needs.
  relay.Publish(CommandListNamed("first"));
  relay.Publish(CommandListNamed("second"));
  relay.Subscribe(MakeShared<testing_support::FnCommandsListener>(record));
  EXPECT_EQ(seen, (std::vector<std::string>{"second"})) << "only the latest list, once";
  relay.Publish(CommandListNamed("third"));
  EXPECT_EQ(seen, (std::vector<std::string>{"second", "third"}));

  // Unsubscribing stops delivery but not retention: "fourth" reaches nobody at first, so the count
  // stays at 2, and is handed to the next subscriber.
  relay.Unsubscribe();
  relay.Publish(CommandListNamed("fourth"));
  EXPECT_EQ(seen.size(), 2u);
  relay.Subscribe(MakeShared<testing_support::FnCommandsListener>(record));
  EXPECT_EQ(seen.back(), "fourth");
}

TEST(HostedAgentCommandsRelayTest, ACallbackMayPublishAndAnOlderListIsNeverDeliveredAfterANewerOne) {
  HostedAgentCommandsRelay relay;
  std::vector<std::string> seen;
  // Publishing from inside the callback would deadlock if it ran under the
  // relay's lock; the newer list is delivered, the older one's delivery is
  // not repeated.
  relay.Subscribe(MakeShared<testing_support::FnCommandsListener>([&](const HostedAgentCommandList& list) {
    seen.push_back(list.front().name.value_or(""));
    // The test on the name ends the recursion: "outer" publishes "inner", and "inner" publishes
    // nothing.
    if (list.front().name == "outer") relay.Publish(CommandListNamed("inner"));
  }));
  relay.Publish(CommandListNamed("outer"));
  EXPECT_EQ(seen, (std::vector<std::string>{"outer", "inner"}));
}

}  // namespace
}  // namespace drav
