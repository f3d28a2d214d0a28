// The small readers around a hosted session's events: the repository facts of
// its working directory and the table of announced tool calls.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "core/json/json.h"
#include "daemon/acp/acp_announced_tool_calls.h"
#include "daemon/acp/hosted_session_repository.h"
#include "tests/support/git_sandbox.h"

namespace drav {
namespace {

using Facts = AcpEventTranslator::RepositoryFacts;

// Parses a literal of these tests. A bad literal is reported with its text and yields a default
// element, because a fatal check cannot be used in a function that returns a value.
json::JsonElement SessionHelpersJson(std::string_view text) {
  auto parsed = json::ParseElement(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed ? *parsed : json::JsonElement();
}

// Flattens the facts into one line so that a case can state them as text. An absent member prints
// as "-" and absent facts as "none": a fallback answer without a remote reads "local/mapped url=-
// branch=main".
std::string FactsText(const std::optional<Facts>& facts) {
  if (!facts) return "none";
  return facts->owner + "/" + facts->name + " url=" + facts->remote_url.value_or("-") +
         " branch=" + facts->branch.value_or("-");
}

TEST(HostedSessionRepositoryTest, FactsComeFromTheOriginElseTheFallback) {
  testing_support::GitSandbox sandbox;
  const auto with_origin = sandbox.InitRepo("with-origin");
  sandbox.Git(with_origin, {"remote", "add", "origin", "git@github.com:acme/widgets.git"});
  // A linked worktree: its config is the common directory's, its branch its own.
  const auto linked = sandbox.root() / "linked";
  // The new branch is checked out only in the linked directory, so the same origin must be
  // reported with feature/x there and with main in the first checkout.
  sandbox.Git(with_origin, {"worktree", "add", "-b", "feature/x", linked.string()});
  // Gives a working directory two levels below the checkout's root, from which the repository
  // still has to be found.
  std::filesystem::create_directories(with_origin / "src" / "deep");

  const auto no_origin = sandbox.InitRepo("no-origin");
  const auto odd_origin = sandbox.InitRepo("odd-origin");
  // A remote exists here, but no owner and name can be read from it. The expected facts are those
  // of the fallback, without the odd URL.
  sandbox.Git(odd_origin, {"remote", "add", "origin", "not a remote"});
  const auto plain = sandbox.root() / "plain";
  std::filesystem::create_directories(plain);

  // It would answer for the plain directory as well. The "none" expected there therefore shows
  // that it was not consulted, not that it had nothing to say.
  const HostedSessionRepository::Fallback fallback =
      [](std::string_view dir) -> std::optional<std::pair<std::string, std::string>> {
    if (dir.ends_with("no-origin") || dir.ends_with("odd-origin") || dir.ends_with("plain")) {
      return std::pair<std::string, std::string>{"local", "mapped"};
    }
    return std::nullopt;
  };
  struct Case {
    std::string cwd;
    bool with_fallback;
    std::string expected;
  };
  // The pair of no-origin cases differs only in the fallback. Without one there is no owner or
  // name, and the facts are absent as a whole although the branch could be read.
  const std::vector<Case> cases = {
      {"", true, "none"},
      {with_origin.string(), true, "acme/widgets url=git@github.com:acme/widgets.git branch=main"},
      {(with_origin / "src" / "deep").string(), false,
       "acme/widgets url=git@github.com:acme/widgets.git branch=main"},
      {linked.string(), false, "acme/widgets url=git@github.com:acme/widgets.git branch=feature/x"},
      {no_origin.string(), true, "local/mapped url=- branch=main"},
      {no_origin.string(), false, "none"},
      {odd_origin.string(), true, "local/mapped url=- branch=main"},
      // Outside any checkout the fallback is not asked.
      {plain.string(), true, "none"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FactsText(HostedSessionRepository::Read(c.cwd, c.with_fallback ? fallback : nullptr)), c.expected)
        << c.cwd;
  }
}

// Builds an announcement by joining text. The members must begin with a comma, since they follow
// directly on the closed id, and nothing is escaped, so both arguments have to be valid JSON
// pieces.
std::string ToolCall(std::string_view id, std::string_view members) {
  return R"({"sessionUpdate":"tool_call","toolCallId":")" + std::string(id) + "\"" + std::string(members) + "}";
}

// The id 7 is fixed so that the table can be checked for carrying it through.
AcpRequest PermissionRequest(std::string_view params) {
  AcpRequest request;
  request.id = 7;
  request.method = "session/request_permission";
  request.params = SessionHelpersJson(params);
  return request;
}

std::string ParamsText(const AcpRequest& request) {
  return request.params ? std::string(request.params->text()) : "-";
}

TEST(AcpAnnouncedToolCallsTest, APermissionRequestGainsWhatTheAnnouncementSaid) {
  AcpAnnouncedToolCalls table;
  table.Observe(SessionHelpersJson(ToolCall("t1", R"(,"title":"Read a.txt","kind":"read","status":"pending")")));
  // Merged into the first announcement of t1: the title is replaced, the null kind leaves "read"
  // standing, and rawInput is new.
  table.Observe(SessionHelpersJson(
      R"({"sessionUpdate":"tool_call_update","toolCallId":"t1","title":"Read b.txt","kind":null,"rawInput":{"path":"b.txt"}})"));
  // Updates of other kinds, and ids that are not strings, are not remembered.
  table.Observe(SessionHelpersJson(R"({"sessionUpdate":"plan","toolCallId":"t2","title":"x"})"));
  table.Observe(SessionHelpersJson(R"({"sessionUpdate":"tool_call","toolCallId":3,"title":"x"})"));
  table.Observe(SessionHelpersJson(R"({"sessionUpdate":"tool_call","toolCallId":"","title":"x"})"));
  table.Observe(SessionHelpersJson(R"(["not an object"])"));
  EXPECT_EQ(table.SizeForTesting(), 1u);

  struct Case {
    const char* name;
    std::string params;
    std::string expected;  // "same" when the request comes back unchanged
  };
  // Only title, kind and rawInput are filled in, and only where the member is absent. In the
  // second case the null title and the "edit" kind stay, and rawInput alone is added. The
  // announced status is never copied into a request.
  const std::vector<Case> cases = {
      {"only the id: a later value wins, null never erases",
       R"({"sessionId":"s","toolCall":{"toolCallId":"t1"},"options":[]})",
       R"({"sessionId":"s","toolCall":{"toolCallId":"t1","title":"Read b.txt","kind":"read","rawInput":{"path":"b.txt"}},"options":[]})"},
      {"a member present as null counts as given",
       R"({"sessionId":"s","toolCall":{"toolCallId":"t1","title":null,"kind":"edit"},"options":[]})",
       R"({"sessionId":"s","toolCall":{"toolCallId":"t1","title":null,"kind":"edit","rawInput":{"path":"b.txt"}},"options":[]})"},
      {"nothing missing", R"({"toolCall":{"toolCallId":"t1","title":"T","kind":"k","rawInput":1}})", "same"},
      {"unknown id", R"({"toolCall":{"toolCallId":"t9"}})", "same"},
      {"tool call not an object", R"({"toolCall":"t1"})", "same"},
      {"id not a string", R"({"toolCall":{"toolCallId":1}})", "same"},
      {"params not an object", R"([1])", "same"},
  };
  for (const Case& c : cases) {
    const AcpRequest request = PermissionRequest(c.params);
    const AcpRequest completed = table.Complete(request);
    EXPECT_EQ(completed.id, 7) << c.name;
    EXPECT_EQ(completed.method, request.method) << c.name;
    // For "same" the request's own text is the expectation, so the parameters must come back
    // letter for letter.
    EXPECT_EQ(ParamsText(completed), c.expected == "same" ? ParamsText(request) : c.expected) << c.name;
  }

  // The id is a known one, so only the method can be the reason that nothing is added.
  AcpRequest other = PermissionRequest(R"({"toolCall":{"toolCallId":"t1"}})");
  other.method = "elicitation/create";
  EXPECT_EQ(table.Complete(other), other);
  // Without parameters there is no tool call to complete, and the request comes back equal.
  AcpRequest no_params = PermissionRequest("{}");
  no_params.params.reset();
  EXPECT_EQ(table.Complete(no_params), no_params);
}

TEST(AcpAnnouncedToolCallsTest, TheOldestAnnouncementGoesFirst) {
  AcpAnnouncedToolCalls table;
  // The bound is inclusive, so one id more than the capacity is announced: t0 to t256 for a
  // capacity of 256. Exactly one entry has to go. Because t0 is announced again right after t1, a
  // table that refreshed places would drop t1 instead.
  for (int i = 0; i <= static_cast<int>(AcpAnnouncedToolCalls::kCapacity); ++i) {
    table.Observe(SessionHelpersJson(ToolCall("t" + std::to_string(i), R"(,"title":"T)" + std::to_string(i) + "\"")));
    // A repeated announcement does not refresh its place.
    if (i == 1) table.Observe(SessionHelpersJson(ToolCall("t0", R"(,"kind":"read")")));
  }
  EXPECT_EQ(table.SizeForTesting(), AcpAnnouncedToolCalls::kCapacity);
  // An unchanged request shows that t0 is gone together with the kind its second announcement
  // gave.
  const AcpRequest first = PermissionRequest(R"({"toolCall":{"toolCallId":"t0"}})");
  EXPECT_EQ(table.Complete(first), first);
  // The second oldest and the newest are both still there, so a single entry was dropped, and from
  // the old end.
  EXPECT_EQ(ParamsText(table.Complete(PermissionRequest(R"({"toolCall":{"toolCallId":"t1"}})"))),
            R"({"toolCall":{"toolCallId":"t1","title":"T1"}})");
  EXPECT_EQ(ParamsText(table.Complete(PermissionRequest(R"({"toolCall":{"toolCallId":"t256"}})"))),
            R"({"toolCall":{"toolCallId":"t256","title":"T256"}})");
}

}  // namespace
}  // namespace drav
