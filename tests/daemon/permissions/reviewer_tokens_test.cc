// Reviewer capabilities on the loopback bridge over real sockets, under the
// manual clock: registering, publishing and revoking tokens, the review
// context and flow relay routes, and the reviewer rules that decide a
// reviewer's permission requests without a person or the server.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/permissions/local_permission_bridge.h"
#include "daemon/permissions/vendor_tables/hook_policy_seam_table.h"
#include "tests/support/captured_log.h"
#include "tests/support/loopback_exchange.h"
#include "tests/support/manual_clock.h"
#include "tests/support/manual_loop.h"
#include "tests/support/permission_bridge_doubles.h"

namespace drav {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// One session id in two spellings: the requests carry the dashed form, while attribution is
// compared with the 32 bare digits. SessionOwners therefore matches only when the bridge strips
// the dashes before it asks. Change both constants together.
constexpr std::string_view kReviewerSession = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
constexpr std::string_view kReviewerCanonical = "7c9e6679742540de944be07fc1f90ae7";

// Attributes the reviewer's session to `owner`, when set.
class SessionOwners final : public IPermissionHooks {
 public:
  // Empty means nobody owns the session, so attribution finds no agent. Tests change it between
  // requests.
  std::optional<std::string> owner;
  // Counted before the owner and session checks, so lookups that find nothing count too. The proof
  // of an unowned session is observed through exactly those.
  int asked = 0;
  std::vector<std::string> calls;
  std::optional<AttributedAgent> AttributePermission(const PermissionAttribution& request) override {
    ++asked;
    if (!owner || request.session_id != kReviewerCanonical) return std::nullopt;
    return AttributedAgent{.agent_id = *owner};
  }
  void OnInputWait(const std::string& agent_id, bool, bool) override { calls.push_back("input-wait " + agent_id); }
  void OnSessionStart(const std::string&) override {}
  void OnToolSettled(const std::string&, const ToolSettledNotice&) override {}
  void OnSubagent(const std::string&, const std::string&, bool, int64_t) override {}
};

// Keeps a count and drops the record: the tests need to know whether a decision was logged, not
// what it said.
class NoDecisionLines final : public IPermissionDecisionLog {
 public:
  int lines = 0;
  void Record(const PermissionDecisionRecord&) override { ++lines; }
};

class CountingActivity final : public IReviewerActivity {
 public:
  int advanced = 0;
  void Advance() override { ++advanced; }
};

// Stands in for the server end of a flow relay. It keeps the path and the body's size rather than
// the body, which is enough to show the route mapping and that nothing was cut off.
class ScriptedForwarder final : public IFlowSubmitForwarder {
 public:
  // Returned for every call until a test replaces it. The default is an error status with its own
  // body, so a relay that answered with a fixed success would be noticed.
  FlowRelayReply reply{409, R"({"error":"already submitted"})"};
  std::vector<std::pair<std::string, size_t>> forwarded;
  asio::awaitable<Result<FlowRelayReply>> ForwardAsync(std::string server_path, std::string body,
                                                       CancelToken) override {
    forwarded.emplace_back(server_path, body.size());
    co_return reply;
  }
};

class ReviewerTokensTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bridge_ = std::make_shared<LocalPermissionBridge>(io_.get_executor(), Logger("test.Bridge"),
                                                      MakeShared<EphemeralLoopbackPortSource>(), clock_,
                                                      LocalPermissionBridge::Parts{.broker = broker_,
                                                                                   .decisions = decisions_,
                                                                                   .server = server_,
                                                                                   .seams = seams_,
                                                                                   .events = events_});
    // A token can't be registered before the bridge has started, even with an empty grant. This
    // check has to stay ahead of StartAsync.
    ASSERT_FALSE(bridge_->RegisterReviewerToken({}));
    ASSERT_TRUE(loop_.Drive(bridge_->StartAsync(hooks_, {})));
    // The bridge's own token is the last path segment of its base URL. Tests use it to show that
    // own and reviewer tokens open different routes.
    own_ = bridge_->BaseUrl()->substr(bridge_->BaseUrl()->rfind('/') + 1);
  }
  // Disposal is a coroutine and needs the loop to run it, so it happens here while every member
  // still exists, not in a destructor.
  void TearDown() override { loop_.Drive(bridge_->DisposeAsync()); }

  // Client and bridge share one loop, so driving the client's exchange also lets the bridge serve
  // it. It returns the raw reply, head and body.
  std::string Exchange(const std::string& request) {
    return loop_.Drive(testing_support::LoopbackExchangeAsync(bridge_->Port(), request));
  }
  static std::string TokenOf(const std::string& url) { return url.substr(url.rfind('/') + 1); }
  // Sends a permission request for the reviewer's session and returns only the reply's body. The
  // tool name goes into the JSON unescaped, so it must hold no quotes or backslashes.
  std::string Ask(const std::string& token, std::string_view vendor, std::string_view tool) {
    const std::string body = R"({"session_id":")" + std::string(kReviewerSession) + R"(","tool_name":")" +
                             std::string(tool) + R"("})";
    return testing_support::BodyOfReply(Exchange(testing_support::LoopbackPost(
        "/" + token + "/" + std::string(vendor) + "/permission-request", body)));
  }
  static std::string Get(const std::string& target) { return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"; }

  // Declaration order matters: the loop driver and the broker are built from members above them,
  // and the fixture lets go of the bridge before the collaborators it was given are destroyed.
  asio::io_context io_;
  testing_support::ManualClock clock_;
  testing_support::ManualLoop loop_{io_, clock_};
  PermissionPromptBroker broker_{io_.get_executor()};
  testing_support::ScriptedPermissionServer server_;
  testing_support::ScriptedPolicySeam claude_seam_;
  testing_support::ScriptedPolicySeam codex_seam_;
  HookPolicySeamTable seams_{{.claude = claude_seam_, .codex = codex_seam_}};
  testing_support::RecordingPolicyDecisionEvents events_;
  NoDecisionLines decisions_;
  SessionOwners hooks_;
  std::shared_ptr<LocalPermissionBridge> bridge_;
  std::string own_;
};

TEST_F(ReviewerTokensTest, AReviewersContextIsPublishedReadAndRevokedWithItsToken) {
  Result<std::string> url = bridge_->RegisterReviewerToken(ReviewerGrant{.allowlist_servers = {"drav-review"}});
  ASSERT_TRUE(url);
  // Searching backwards from position 0 can only match at the start, so a result of 0 means
  // "begins with this prefix".
  EXPECT_EQ(url->rfind("http://127.0.0.1:" + std::to_string(bridge_->Port()) + "/", 0), 0u);
  const std::string token = TokenOf(*url);
  ASSERT_EQ(token.size(), 32u);
  EXPECT_NE(token, own_);
  const std::string route = "/" + token + "/review-context/workspace-mcp-configs";

  EXPECT_EQ(testing_support::StatusOfReply(Exchange(Get(route))), 404) << "nothing published yet";
  // Publishing hands back the generation it replaced. The first call therefore succeeds with an
  // empty optional inside. It takes the full URL here and the bare token in the next call.
  Result<std::optional<ReviewContextGeneration>> first =
      bridge_->PublishReviewerContext(*url, ReviewContextGeneration{.id = "g1", .json_utf8 = R"({"g":1})"});
  ASSERT_TRUE(first);
  EXPECT_FALSE(*first);
  Result<std::optional<ReviewContextGeneration>> second =
      bridge_->PublishReviewerContext(token, ReviewContextGeneration{.id = "g2", .json_utf8 = R"({"g":2})"});
  // Two layers are checked before the id is read: the call succeeded, and it replaced something.
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->id, "g1");
  const std::string read = Exchange(Get(route));
  EXPECT_EQ(testing_support::StatusOfReply(read), 200);
  EXPECT_EQ(testing_support::BodyOfReply(read), R"({"g":2})");
  EXPECT_NE(read.find("application/json"), std::string::npos);

  struct Refused {
    std::string name;
    std::string request;
  };
  // All of these get the same 404, whether the target, the method, the token or the grant is what
  // doesn't fit. The relay is refused because this grant was registered without a forwarder.
  for (const Refused& r : std::vector<Refused>{
           {"a query string", Get(route + "?x=1")},
           {"the own token", Get("/" + own_ + "/review-context/workspace-mcp-configs")},
           {"a POST", testing_support::LoopbackPost(route, "{}")},
           {"a relay without a review flow", testing_support::LoopbackPost("/" + token + "/flow-result", "{}")},
           {"a lifecycle route only the own token takes",
            testing_support::LoopbackPost("/" + token + "/claude/session-start",
                                          R"({"session_id":")" + std::string(kReviewerSession) + R"("})")},
       }) {
    EXPECT_EQ(testing_support::StatusOfReply(Exchange(r.request)), 404) << r.name;
  }
  // Unlike session-start, input-wait is a lifecycle route that a reviewer token may use. It
  // answers 204.
  EXPECT_EQ(testing_support::StatusOfReply(Exchange(testing_support::LoopbackPost(
                "/" + token + "/claude/input-wait",
                R"({"session_id":")" + std::string(kReviewerSession) + R"(","waiting":true})"))),
            204);

  struct PublishRefusal {
    std::string input;
    std::string error;
  };
  // A blank input holds no token and is invalid. One that has text but names no registered token
  // is reported as revoked, even if it never existed.
  for (const PublishRefusal& p : std::vector<PublishRefusal>{{"  ", "reviewer_context_token_invalid"},
                                                             {*url + "/extra", "reviewer_context_token_revoked"}}) {
    Result<std::optional<ReviewContextGeneration>> refused = bridge_->PublishReviewerContext(p.input, {});
    ASSERT_FALSE(refused) << p.input;
    EXPECT_EQ(refused.error().message, p.error);
  }

  // Revoking is repeatable and ignores unknown input. The second call and the nonsense token must
  // leave the bridge serving, since the requests below still expect proper 404 replies.
  bridge_->RevokeReviewerToken(*url);
  bridge_->RevokeReviewerToken(*url);
  bridge_->RevokeReviewerToken("not a token");
  EXPECT_EQ(testing_support::StatusOfReply(Exchange(Get(route))), 404);
  EXPECT_EQ(testing_support::StatusOfReply(Exchange(testing_support::LoopbackPost(
                "/" + token + "/claude/permission-request",
                R"({"session_id":")" + std::string(kReviewerSession) + R"(","tool_name":"Read"})"))),
            404);
  Result<std::optional<ReviewContextGeneration>> revoked = bridge_->PublishReviewerContext(token, {});
  ASSERT_FALSE(revoked);
  EXPECT_EQ(revoked.error().message, "reviewer_context_token_revoked");
}

TEST_F(ReviewerTokensTest, FlowRelaysPassTheServersAnswerBackWithinTheirCap) {
  auto forwarder = std::make_shared<ScriptedForwarder>();
  auto activity = std::make_shared<CountingActivity>();
  Result<std::string> url = bridge_->RegisterReviewerToken(ReviewerGrant{.activity = activity, .forwarder = forwarder});
  ASSERT_TRUE(url);
  const std::string token = TokenOf(*url);
  // Exactly the cap is still relayed, and one byte more is answered with 413.
  const std::string at_cap(LocalPermissionBridge::kFlowBodyCap, 'x');
  const std::string relayed = Exchange(testing_support::LoopbackPost("/" + token + "/flow-result", at_cap));
  EXPECT_EQ(testing_support::StatusOfReply(relayed), 409);
  EXPECT_EQ(testing_support::BodyOfReply(relayed), R"({"error":"already submitted"})");
  EXPECT_EQ(testing_support::StatusOfReply(
                Exchange(testing_support::LoopbackPost("/" + token + "/flow-result", at_cap + "x"))),
            413);
  forwarder->reply = FlowRelayReply{200, R"({"ok":true})"};
  EXPECT_EQ(testing_support::BodyOfReply(Exchange(testing_support::LoopbackPost("/" + token + "/flow-message", "hi"))),
            R"({"ok":true})");
  // Three posts but two entries: the oversized body never reached the forwarder. Each route has
  // its own server path, and the 2 is the length of "hi".
  EXPECT_EQ(forwarder->forwarded,
            (std::vector<std::pair<std::string, size_t>>{{"/api/flows/reviewer/result", at_cap.size()},
                                                         {"/api/flows/participant/message", 2}}));
  // The post refused with 413 counts as reviewer activity as well, hence three and not two.
  EXPECT_EQ(activity->advanced, 3);
}

TEST_F(ReviewerTokensTest, AReviewersCallsAreDecidedByItsAllowlistAndNeverByAPerson) {
  const std::string claude = TokenOf(*bridge_->RegisterReviewerToken(ReviewerGrant{.allowlist_servers = {"drav-review"}}));
  // This grant also names the agent the token belongs to. The ownership rows below compare the
  // session's owner with that agent id.
  const std::string codex = TokenOf(*bridge_->RegisterReviewerToken(ReviewerGrant{
      .allowlist_servers = {"drav-review"},
      .agent = AttributedAgent{.agent_id = "reviewer-1", .approvals_reviewer = "auto_review", .unattended = true}}));
  // Replies are compared as whole strings, so key order and spacing are part of the expectation. A
  // reply of "{}" carries neither decision.
  const std::string allow = R"({"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":"allow"}}})";
  const std::string deny = R"({"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":"deny"}}})";
  struct Case {
    std::string name;
    const std::string* token;
    std::string vendor;
    std::string tool;
    std::optional<std::string> owner;
    std::string reply;
  };
  // The allowed rows have no owner, so an allowlisted tool needs no attributed session. Server
  // names match across hyphen and underscore ("drav-review" and "drav_review") but not across
  // case: "Drav_Review" is denied.
  const std::vector<Case> cases = {
      {"the result channel's tool", &claude, "claude", "mcp__drav-flow-result__submit_review_result", {}, allow},
      {"the result channel's tool, underscored", &claude, "claude", "mcp__drav_flow_result__send_flow_message", {},
       allow},
      {"a safe tool of an allowlisted server", &claude, "claude", "mcp__drav_review__get_pr_summary", {}, allow},
      {"the same tool of a look-alike server", &claude, "claude", "mcp__Drav_Review__get_pr_summary", {}, deny},
      {"a tool of no allowlisted server", &claude, "claude", "Bash", {}, deny},
      {"Codex names a safe tool bare", &codex, "codex", "get_pr_summary", {}, allow},
      {"Codex's own reviewer decides its own session's call", &codex, "codex", "shell", "reviewer-1", "{}"},
      {"a session another agent owns", &codex, "codex", "shell", "someone-else", deny},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Assigned for every row, so an empty owner also clears the one left by the row before.
    hooks_.owner = c.owner;
    EXPECT_EQ(Ask(*c.token, c.vendor, c.tool), c.reply);
  }
  // A session nobody owns is proved for 15 s, then denied.
  hooks_.owner.reset();
  // The rows above may have asked already, so only lookups for the next request are counted.
  hooks_.asked = 0;
  // Read from the manual clock, so the 15 s are clock time and not real waiting. Nothing in this
  // body advances it; that happens while the exchange is driven.
  const auto began = clock_.SteadyNow();
  EXPECT_EQ(Ask(codex, "codex", "shell"), deny);
  EXPECT_GE(clock_.SteadyNow() - began, 15s);
  EXPECT_GT(hooks_.asked, 1) << "asked again while the proof lasts";
  // None of it reached a person, the server or the decision log.
  EXPECT_FALSE(broker_.HasPendingFor("reviewer-1"));
  EXPECT_TRUE(server_.calls.empty());
  EXPECT_EQ(decisions_.lines, 0);
  // A reviewer call without a tool name is malformed.
  EXPECT_EQ(testing_support::StatusOfReply(Exchange(testing_support::LoopbackPost(
                "/" + claude + "/claude/permission-request", R"({"session_id":"s"})"))),
            400);
}

TEST_F(ReviewerTokensTest, EveryThousandTwentyFourthPrefixIsWarnedAbout) {
  testing_support::CapturedLog log;
  // Counts captured texts that mention the phrase, adding 1 for each, whatever else was logged.
  auto warnings = [&] {
    size_t count = 0;
    for (const std::string& text : log.Texts()) count += text.find("listener prefixes") != std::string::npos;
    return count;
  };
  // The bridge's own prefix is the first, so 1022 registrations make 1023 and no warning. The next
  // makes 1024 and warns once, and the one after, 1025, adds no further warning.
  for (int i = 0; i < 1022; ++i) ASSERT_TRUE(bridge_->RegisterReviewerToken({}));
  EXPECT_EQ(warnings(), 0u);
  ASSERT_TRUE(bridge_->RegisterReviewerToken({}));
  EXPECT_EQ(warnings(), 1u);
  ASSERT_TRUE(bridge_->RegisterReviewerToken({}));
  EXPECT_EQ(warnings(), 1u);
}

}  // namespace
}  // namespace drav
