/*
 * Checks the launch and lookup markers and identity of hosted agents, the naming and storage of
 * disabled-session markers, and the permission updates derived from a user's choice. The marker
 * tests build on each other: canonical spelling comes first, then whether a name may become a file
 * name, then lookups against real files under a sandbox directory. The disabled-session file test
 * runs in order on one shared config root, so later checks see markers left by earlier ones. The
 * permission cases are table-driven and compare parsed JSON.
 */
#include "core/harness/hosted_agent.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "core/harness/claude/claude_permissions.h"
#include "core/harness/disabled_sessions.h"
#include "tests/support/git_sandbox.h"

namespace drav {
namespace {

using testing_support::GitSandbox;

// Optional markers are left out rather than emitted with an empty value, so the expected maps are
// exact.
TEST(HostedAgentTest, LaunchAndLookupMarkers) {
  using M = EnvironmentMarkers;
  // A role has no effect without flow participation: "reviewer" is dropped here, while "critic"
  // below is kept because the first argument is true.
  EXPECT_EQ(HostedAgent::LaunchMarkers(false, "reviewer"), (M{{"DRAV_SESSION_KIND", "hosted_agent"}}));
  EXPECT_EQ(HostedAgent::LaunchMarkers(true, std::nullopt), (M{{"DRAV_SESSION_KIND", "flow_participant"}}));
  // A whitespace-only role counts as no role.
  EXPECT_EQ(HostedAgent::LaunchMarkers(true, "  "), (M{{"DRAV_SESSION_KIND", "flow_participant"}}));
  EXPECT_EQ(HostedAgent::LaunchMarkers(true, "critic"),
            (M{{"DRAV_SESSION_KIND", "flow_participant"}, {"DRAV_FLOW_ROLE", "critic"}}));
  EXPECT_EQ(HostedAgent::DaemonLookupMarkers("a1", ""), (M{{"DRAV_DAEMON_AGENT_ID", "a1"}}));
  EXPECT_EQ(HostedAgent::DaemonLookupMarkers("a1", "box"),
            (M{{"DRAV_DAEMON_AGENT_ID", "a1"}, {"DRAV_DAEMON_NAME", "box"}}));
}

TEST(HostedAgentTest, DaemonIdAndHostedState) {
  // SHA-256("") begins e3b0c44298fc1c14.
  EXPECT_EQ(HostedAgent::DaemonId(std::nullopt), "e3b0c44298fc1c14");
  EXPECT_EQ(HostedAgent::DaemonId("box"), HostedAgent::DaemonId("box"));
  // The daemon name is hashed case-sensitively, so changing its case yields a different id.
  EXPECT_NE(HostedAgent::DaemonId("box"), HostedAgent::DaemonId("Box"));
  EXPECT_FALSE(HostedAgent::NotHosted().IsHosted());
  // Either a session kind or an agent id is enough on its own to count as hosted.
  EXPECT_TRUE((HostedAgent{.kind = HostedSessionKind::kFlowParticipant}).IsHosted());
  EXPECT_TRUE((HostedAgent{.agent_id = "a"}).IsHosted());
  EXPECT_EQ(HostedSessionKinds::ToWire(HostedSessionKind::kNone), std::nullopt);
}

TEST(DisabledSessionsTest, CanonicalNamesOnly) {
  // GUID spellings fold to lowercase with hyphens, with surrounding spaces trimmed. Braces are
  // accepted only around the hyphenated form: braces around 32 bare digits are not a GUID
  // spelling, so that id comes back unchanged. Other text passes through, and a blank id has no
  // canonical name.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"0F8FAD5B-D9CB-469F-A165-70867728950E", "0f8fad5b-d9cb-469f-a165-70867728950e"},
      {"{0f8fad5b-d9cb-469f-a165-70867728950e}", "0f8fad5b-d9cb-469f-a165-70867728950e"},
      {"{0f8fad5bd9cb469fa16570867728950e}", "{0f8fad5bd9cb469fa16570867728950e}"},
      {" 0f8fad5bd9cb469fa16570867728950e ", "0f8fad5b-d9cb-469f-a165-70867728950e"},
      {"rollout-abc", "rollout-abc"},
      {"  ", std::nullopt},
  };
  for (const auto& [id, canonical] : cases) {
    SCOPED_TRACE(id);
    EXPECT_EQ(SessionIdNames::Canonical(id), canonical);
  }
  EXPECT_EQ(SessionIdNames::Canonical("(0f8fad5b-d9cb-469f-a165-70867728950e)"),
            "0f8fad5b-d9cb-469f-a165-70867728950e");
  // A marker name becomes a file name, so dot names, separators, empty text and leading spaces are
  // refused. The uppercase GUID is refused too, because MarkerName expects an id that is already
  // canonical and does not fold it itself.
  for (const char* unsafe : {"..", ".", "a/b", "a\\b", "", " x", "0F8FAD5B-D9CB-469F-A165-70867728950E"}) {
    SCOPED_TRACE(unsafe);
    EXPECT_EQ(SessionIdNames::MarkerName(unsafe), std::nullopt);
  }
  EXPECT_EQ(SessionIdNames::MarkerName("rollout-abc"), "rollout-abc");
}

TEST(DisabledSessionsTest, MarksAndFindsMarkers) {
  GitSandbox dir;
  ConfigRoot root((dir.root() / "cfg").string());
  const std::string guid = "0f8fad5b-d9cb-469f-a165-70867728950e";

  EXPECT_FALSE(DisabledSessions::IsDisabled(guid, root));
  // Marking with the braced uppercase spelling must create a file named by the canonical GUID,
  // which is why the checks below find it under other spellings.
  ASSERT_TRUE(DisabledSessions::Mark("{0F8FAD5B-D9CB-469F-A165-70867728950E}", root));
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(DisabledSessions::GetDisabledDir(root)) / guid));
  EXPECT_TRUE(DisabledSessions::IsDisabledByPerson(guid, root));
  EXPECT_TRUE(DisabledSessions::IsDisabledByPerson("0F8FAD5BD9CB469FA16570867728950E", root));
  ASSERT_TRUE(DisabledSessions::Mark(guid, root));  // already there

  // A marker written under the 32-digit spelling (as the recorder keys the
  // session) disables every spelling.
  const std::string other = "1b4e28ba-2fa1-11d2-883f-0016d3cca427";
  dir.WriteFile(std::filesystem::path(DisabledSessions::GetDisabledDir(root)) / "1b4e28ba2fa111d2883f0016d3cca427", "");
  for (const char* spelling : {"1b4e28ba-2fa1-11d2-883f-0016d3cca427", "{1B4E28BA-2FA1-11D2-883F-0016D3CCA427}",
                               "1b4e28ba2fa111d2883f0016d3cca427"}) {
    EXPECT_TRUE(DisabledSessions::IsDisabledByPerson(spelling, root)) << spelling;
  }
  // Swapping the last digit, 7 for 8, gives a valid but different GUID, showing that the match
  // covers the whole id and not a prefix.
  EXPECT_FALSE(DisabledSessions::IsDisabledByPerson(other.substr(0, 35) + "8", root));

  // An entry in the excluded directory disables the session, but does not count as disabled by a
  // person; only the disabled directory does that.
  dir.WriteFile(std::filesystem::path(DisabledSessions::GetExcludedDir(root)) / "codex-42", "");
  EXPECT_TRUE(DisabledSessions::IsDisabled("codex-42", root));
  EXPECT_FALSE(DisabledSessions::IsDisabledByPerson("codex-42", root));
  // Trimming applies to GUID spellings only, so a padded plain id does not match the marker
  // "codex-42".
  EXPECT_FALSE(DisabledSessions::IsDisabled(" codex-42", root));

  // Mark returns true for names that cannot be file names, yet the session does not become
  // disabled. Callers therefore cannot take true as proof that a marker exists.
  for (const char* unsafe : {"..", "../escape", "a/b"}) {
    SCOPED_TRACE(unsafe);
    ASSERT_TRUE(DisabledSessions::Mark(unsafe, root));
    EXPECT_FALSE(DisabledSessions::IsDisabled(unsafe, root));
  }
  // Joining "../escape" to a marker directory would resolve outside it, so this checks that no
  // such file appeared in the config root.
  EXPECT_FALSE(std::filesystem::exists(dir.root() / "cfg" / "escape"));
}

// An always-allow choice for the requested tool is required before any update is produced. Usable
// suggestions are then cut down to that tool; if none remain, a plain allow rule for the session
// is used instead.
TEST(ClaudePermissionsTest, NarrowsSuggestionsOrFallsBackToSessionRule) {
  struct Case {
    const char* name;
    const char* choices;
    const char* suggestions;
    const char* expected;  // nullptr: no updates
  };
  const char* kAllowBash = R"([{"type":"toolAlwaysAllow","tool":"Bash"}])";
  // In "narrowed", the Edit rule and the setMode entry are dropped, while the Bash rule keeps its
  // "ls" content and its localSettings destination. The next three cases leave nothing usable, so
  // each gets the session rule. The last three have no matching always-allow choice and yield no
  // updates at all.
  const Case cases[] = {
      {"narrowed", kAllowBash,
       R"([{"type":"addRules","rules":[{"toolName":"Bash","ruleContent":"ls"},{"toolName":"Edit"}],"behavior":"allow","destination":"localSettings"},
           {"type":"setMode","mode":"acceptEdits"}])",
       R"([{"type":"addRules","rules":[{"toolName":"Bash","ruleContent":"ls"}],"behavior":"allow","destination":"localSettings"}])"},
      {"no usable suggestion", kAllowBash, R"([{"type":"addRules","rules":[{"toolName":"Edit"}],"behavior":"allow"}])",
       R"([{"type":"addRules","rules":[{"toolName":"Bash"}],"behavior":"allow","destination":"session"}])"},
      {"suggestions not an array", kAllowBash, R"({"x":1})",
       R"([{"type":"addRules","rules":[{"toolName":"Bash"}],"behavior":"allow","destination":"session"}])"},
      {"deny suggestion skipped", kAllowBash, R"([{"type":"addRules","rules":[{"toolName":"Bash"}],"behavior":"deny"}])",
       R"([{"type":"addRules","rules":[{"toolName":"Bash"}],"behavior":"allow","destination":"session"}])"},
      {"other tool chosen", R"([{"type":"toolAlwaysAllow","tool":"Edit"}])", "[]", nullptr},
      {"allow once", R"([{"type":"allowOnce","tool":"Bash"}])", "[]", nullptr},
      {"choices not an array", R"({"type":"toolAlwaysAllow","tool":"Bash"})", "[]", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    boost::json::value choices = boost::json::parse(c.choices);
    boost::json::value suggestions = boost::json::parse(c.suggestions);
    auto updates = ClaudePermissions::UpdatesFor(&choices, &suggestions, "Bash");
    if (c.expected == nullptr) {
      EXPECT_FALSE(updates.has_value());
    } else {
      // Must be an ASSERT, since the optional is dereferenced right after.
      ASSERT_TRUE(updates.has_value());
      EXPECT_EQ(boost::json::value(*updates), boost::json::parse(c.expected));
      // Member order of the fallback rule is part of the contract.
      if (std::string(c.name) == "no usable suggestion") {
        // Boost.JSON object equality ignores member order, so only comparing the serialized text
        // can catch a reordering.
        EXPECT_EQ(boost::json::serialize(*updates), c.expected);
      }
    }
  }
  boost::json::value choices = boost::json::parse(kAllowBash);
  // An empty tool name yields nothing even with an always-allow choice present, and null choices
  // are treated as no choice.
  EXPECT_FALSE(ClaudePermissions::UpdatesFor(&choices, nullptr, "").has_value());
  EXPECT_FALSE(ClaudePermissions::UpdatesFor(nullptr, nullptr, "Bash").has_value());
}

}  // namespace
}  // namespace drav
