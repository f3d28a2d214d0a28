/*
 * Pins the table of built-in MCP servers, the lookup of a server by name, the servers and tools a
 * review may use, and the test for a registration that counts as drav's own. The first test
 * compares the plain table with the one made for a harness; the rest feed names or JSON entries to
 * static functions and compare whole results. Server names are matched without regard to case,
 * tool names exactly.
 */
#include "core/mcp/drav_mcp_servers.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace drav {
namespace {

TEST(DravMcpServersTest, TableInOrderWithFlowsDriver) {
  auto all = DravMcpServers::All();
  ASSERT_EQ(all.size(), 12u);
  EXPECT_EQ(all.front().name, "drav-review");
  EXPECT_EQ(all.back().name, "drav-pass");
  for (const auto& server : all) {
    SCOPED_TRACE(server.name);
    EXPECT_EQ(server.args.size(), 2u);
    // The second argument is the server's name without its prefix, so "drav-sessions" is started
    // with "mcp sessions".
    EXPECT_EQ("drav-" + server.args[1], server.name);
  }
  auto claude = DravMcpServers::ForHarness("claude");
  // Both lists are walked with one index, so the harness list must keep the order and length of
  // the plain one. Only the flows entry may differ: it gains the driver's name and is checked for
  // a 600 second timeout.
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i].name == "drav-flows") {
      EXPECT_EQ(claude[i].args, (std::vector<std::string>{"mcp", "flows", "--driver", "claude"}));
      EXPECT_EQ(claude[i].tool_timeout, std::chrono::seconds(600));
    } else {
      EXPECT_EQ(claude[i], all[i]);
    }
  }
}

TEST(DravMcpRegistryTest, ResolvesIgnoringCaseAndSpaces) {
  auto sessions = DravMcpRegistry::Resolve("  DRAV-SESSIONS ");
  ASSERT_TRUE(sessions.has_value());
  EXPECT_EQ(sessions->id, "drav-sessions");
  EXPECT_EQ(sessions->args, (std::vector<std::string>{"mcp", "sessions"}));
  // An alias: the name resolves to the same entry as Pages().
  EXPECT_EQ(DravMcpRegistry::Resolve("drav-artefacts"), DravMcpRegistry::Pages());
  EXPECT_TRUE(DravMcpRegistry::Resolve("drav-flows")->starts_flows);
  EXPECT_EQ(DravMcpRegistry::Resolve("  "), std::nullopt);
  EXPECT_EQ(DravMcpRegistry::Resolve(std::nullopt), std::nullopt);
  // This name is kept out of the lookup, although the allowlist below accepts it without an error.
  EXPECT_EQ(DravMcpRegistry::Resolve("drav-flow-result"), std::nullopt);
}

TEST(DravMcpRegistryTest, ReviewFlowAllowlist) {
  using Result = DravMcpRegistry::AllowlistResult;
  struct Case {
    std::vector<std::string> requested;
    Result expected;
  };
  // Accepted names come back in canonical form, in the order asked for and without repeats.
  // "drav-flow-result" is dropped silently, so the second row yields just "drav-review". One
  // refused name fails the whole request: the list comes back empty even though "drav-review" came
  // first, and the offending name is reported trimmed.
  const Case cases[] = {
      {{}, Result{true, {}, std::nullopt}},
      {{"drav-review", "drav-flow-result", "DRAV-REVIEW"}, Result{true, {"drav-review"}, std::nullopt}},
      {{" Drav-Sessions ", "drav-review"}, Result{true, {"drav-sessions", "drav-review"}, std::nullopt}},
      {{"drav-review", " drav-memory "}, Result{false, {}, "drav-memory"}},
      {{"drav-flows"}, Result{false, {}, "drav-flows"}},
      {{"nope"}, Result{false, {}, "nope"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DravMcpRegistry::TryResolveReviewFlowAllowlist(std::span<const std::string>(c.requested)), c.expected);
  }
  // No list at all gives the same answer as an empty list: success with no servers.
  EXPECT_EQ(DravMcpRegistry::TryResolveReviewFlowAllowlist(std::nullopt), (Result{true, {}, std::nullopt}));
}

TEST(DravMcpRegistryTest, UnattendedReviewerTools) {
  EXPECT_TRUE(DravMcpRegistry::IsReadOnlyReviewTool("DRAV-REVIEW", "get_pr_summary"));
  EXPECT_TRUE(DravMcpRegistry::IsReadOnlyReviewTool("drav-sessions", "get_connection"));
  // The tool name is compared with its case, unlike the server name two lines up.
  EXPECT_FALSE(DravMcpRegistry::IsReadOnlyReviewTool("drav-sessions", "Get_Connection"));
  EXPECT_FALSE(DravMcpRegistry::IsReadOnlyReviewTool("drav-memory", "search_sessions"));
  EXPECT_TRUE(DravMcpRegistry::IsUnattendedSafeReservedTool("submit_review_result"));
  EXPECT_TRUE(DravMcpRegistry::IsUnattendedSafeReservedTool("send_flow_message"));
  EXPECT_FALSE(DravMcpRegistry::IsUnattendedSafeReservedTool("Submit_Review_Result"));
  EXPECT_EQ(DravMcpRegistry::ReservedResultChannelTools().size(), 2u);
}

TEST(McpRegistrationAuditTest, RecognisesOnlyTheCanonicalEntry) {
  struct Case {
    const char* server;
    const char* json;
    bool canonical;
  };
  // An entry may name the command as "drav" or by the full path passed to the check. A cwd is
  // accepted for drav-sessions, as the placeholder or the project's own directory, while the same
  // placeholder makes a drav-review entry foreign. A description and an empty env do no harm; a
  // filled env, an unlisted key such as timeout, another type or an extra argument does.
  const Case cases[] = {
      {"drav-sessions", R"({"command":"drav","args":["mcp","sessions"],"type":"stdio","cwd":"${CLAUDE_PROJECT_DIR}"})",
       true},
      {"drav-review", R"({"command":"drav","args":["mcp","review"],"type":"stdio","cwd":"${CLAUDE_PROJECT_DIR}"})",
       false},
      {"DRAV-SESSIONS", R"({"command":"/opt/drav/bin/drav","args":["mcp","sessions"],"cwd":"/work/p"})", true},
      {"drav-sessions", R"({"command":"drav","args":["mcp","sessions"],"cwd":"/elsewhere"})", false},
      {"drav-review", R"({"command":"drav","args":["mcp","review"],"description":"x","env":{}})", true},
      {"drav-review", R"({"command":"drav","args":["mcp","review"],"env":{"A":"1"}})", false},
      {"drav-review", R"({"command":"drav","args":["mcp","review"],"timeout":30})", false},
      {"drav-review", R"({"command":"drav","args":["mcp","review"],"type":"sse"})", false},
      {"drav-review", R"({"command":"drav","args":["mcp","review","extra"]})", false},
      {"drav-review", R"({"command":"other","args":["mcp","review"]})", false},
      {"drav-review", R"({"args":["mcp","review"]})", false},
      {"drav-unknown", R"({"command":"drav","args":["mcp","unknown"]})", false},
      {"drav-review", R"(["drav"])", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    // The last two arguments are the full path of the drav binary and the project directory, which
    // the third row matches and the fourth row's "/elsewhere" does not.
    EXPECT_EQ(McpRegistrationAudit::IsCanonicalDravEntry(c.server, boost::json::parse(c.json), "/opt/drav/bin/drav",
                                                         "/work/p"),
              c.canonical);
  }
}

}  // namespace
}  // namespace drav
