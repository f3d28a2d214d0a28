// The loopback permission bridge over real sockets on a test loop under the
// manual clock: its port and token, the routing and status codes of the
// hook routes, what the lifecycle routes hand the orchestrator, and the
// session-start wait for an agent to be attributable.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "daemon/permissions/local_permission_bridge.h"
#include "daemon/permissions/vendor_tables/hook_policy_seam_table.h"
#include "tests/support/captured_log.h"
#include "tests/support/manual_clock.h"
#include "tests/support/loopback_exchange.h"
#include "tests/support/manual_loop.h"
#include "tests/support/permission_bridge_doubles.h"

namespace drav {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr std::string_view kHookSession = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr std::string_view kCanonical = "0f8fad5bd9cb469fa16570867728950e";

// Records what the bridge told it; attributes a request to "agent-1" once
// `attributable_after` attempts were made (0: at once; -1: never).
class RecordingHooks final : public IPermissionHooks {
 public:
  int attributable_after = 0;
  int attempts = 0;
  std::vector<PermissionAttribution> attributions;
  std::vector<std::string> calls;
  std::vector<ToolSettledNotice> settled;
  std::vector<int64_t> subagent_times;

  std::optional<AttributedAgent> AttributePermission(const PermissionAttribution& request) override {
    attributions.push_back(request);
    if (attributable_after < 0 || attempts++ < attributable_after) return std::nullopt;
    return AttributedAgent{.agent_id = "agent-1"};
  }
  void OnInputWait(const std::string& agent_id, bool waiting, bool from_subagent) override {
    calls.push_back("input-wait " + agent_id + (waiting ? " waiting" : " working") +
                    (from_subagent ? " subagent" : ""));
  }
  void OnSessionStart(const std::string& agent_id) override { calls.push_back("session-start " + agent_id); }
  void OnToolSettled(const std::string& agent_id, const ToolSettledNotice& notice) override {
    calls.push_back("tool-settled " + agent_id);
    settled.push_back(notice);
  }
  void OnSubagent(const std::string& agent_id, const std::string& subagent_id, bool live, int64_t at) override {
    calls.push_back("subagent " + agent_id + " " + subagent_id + (live ? " live" : " stopped"));
    subagent_times.push_back(at);
  }
};

class RecordingDecisionLog final : public IPermissionDecisionLog {
 public:
  std::vector<PermissionDecisionRecord> lines;
  void Record(const PermissionDecisionRecord& record) override { lines.push_back(record); }
};

// Always the same port: every claim after the first fails.
class FixedPortSource final : public ILoopbackPortSource {
 public:
  explicit FixedPortSource(uint16_t port) : port_(port) {}
  Result<uint16_t> Reserve() override { return port_; }

 private:
  uint16_t port_;
};

class LocalPermissionBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bridge_ = MakeBridge(MakeShared<EphemeralLoopbackPortSource>());
    ASSERT_TRUE(loop_.Drive(bridge_->StartAsync(hooks_, {})));
    token_ = bridge_->BaseUrl()->substr(bridge_->BaseUrl()->rfind('/') + 1);
  }
  void TearDown() override { loop_.Drive(bridge_->DisposeAsync()); }

  std::shared_ptr<LocalPermissionBridge> MakeBridge(Shared<ILoopbackPortSource> ports) {
    return std::make_shared<LocalPermissionBridge>(io_.get_executor(), Logger("test.Bridge"), std::move(ports),
                                                   clock_, Parts());
  }
  // A bridge whose bind gaps pass at once and are recorded.
  std::shared_ptr<LocalPermissionBridge> MakeRetryingBridge(Shared<ILoopbackPortSource> ports) {
    return std::make_shared<LocalPermissionBridge>(io_.get_executor(), Logger("test.Bridge"), std::move(ports),
                                                   fake_time_, Parts());
  }

  LocalPermissionBridge::Parts Parts() {
    return LocalPermissionBridge::Parts{.broker = broker_,
                                        .decisions = decisions_,
                                        .server = server_,
                                        .seams = seams_,
                                        .events = events_};
  }

  static asio::awaitable<std::string> ExchangeAsync(uint16_t port, std::string request) {
    return testing_support::LoopbackExchangeAsync(port, std::move(request));
  }
  static std::string Post(std::string_view target, std::string_view body) {
    return testing_support::LoopbackPost(target, body);
  }

  // The reply's status code.
  int Send(const std::string& request) {
    const std::string reply = loop_.Drive(ExchangeAsync(bridge_->Port(), request));
    if (reply.size() < 12) return 0;
    return std::stoi(reply.substr(9, 3));
  }
  int PostTo(std::string_view route, std::string_view body) {
    return Send(Post("/" + token_ + std::string(route), body));
  }

  static std::string SessionBody(std::string_view rest = "") {
    return "{\"session_id\":\"" + std::string(kHookSession) + "\"" + std::string(rest) + "}";
  }

  asio::io_context io_;
  PermissionPromptBroker broker_{io_.get_executor()};
  testing_support::ScriptedPermissionServer server_;
  testing_support::ScriptedPolicySeam claude_seam_;
  testing_support::ScriptedPolicySeam codex_seam_;
  HookPolicySeamTable seams_{{.claude = claude_seam_, .codex = codex_seam_}};
  testing_support::RecordingPolicyDecisionEvents events_;
  RecordingDecisionLog decisions_;
  testing_support::ManualClock clock_;
  testing_support::FakeTime fake_time_;
  testing_support::ManualLoop loop_{io_, clock_};
  RecordingHooks hooks_;
  std::shared_ptr<LocalPermissionBridge> bridge_;
  std::string token_;
};

TEST_F(LocalPermissionBridgeTest, BaseUrlNamesTheLoopbackPortAndAFreshToken) {
  ASSERT_EQ(token_.size(), 32u);
  EXPECT_EQ(token_.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(*bridge_->BaseUrl(), "http://127.0.0.1:" + std::to_string(bridge_->Port()) + "/" + token_);
  EXPECT_EQ(bridge_->RedactedBaseUrl(), "http://127.0.0.1:" + std::to_string(bridge_->Port()) + "/<redacted>");

  // A second bridge of the process never takes the first one's port, and
  // draws its own token.
  auto second = MakeRetryingBridge(MakeShared<FixedPortSource>(bridge_->Port()));
  const Result<void> refused = loop_.Drive(second->StartAsync(hooks_, {}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ErrorReason::kInvalidOperation);
  EXPECT_EQ(refused.error().message, "Failed to bind LocalPermissionBridge after 15 attempts");
  auto third = MakeBridge(MakeShared<EphemeralLoopbackPortSource>());
  ASSERT_TRUE(loop_.Drive(third->StartAsync(hooks_, {})));
  EXPECT_NE(third->Port(), bridge_->Port());
  EXPECT_NE(*third->BaseUrl(), *bridge_->BaseUrl());
  loop_.Drive(third->DisposeAsync());
}

TEST_F(LocalPermissionBridgeTest, ClaimFailuresWaitTheBindGapBetweenAttempts) {
  auto second = MakeRetryingBridge(MakeShared<FixedPortSource>(bridge_->Port()));
  ASSERT_FALSE(loop_.Drive(second->StartAsync(hooks_, {})));
  // Fourteen gaps of 10 to 59 ms; none after the last attempt.
  ASSERT_EQ(fake_time_.waits.size(), 14u);
  for (const std::chrono::milliseconds gap : fake_time_.waits) {
    EXPECT_GE(gap, 10ms);
    EXPECT_LE(gap, 59ms);
  }
}

TEST_F(LocalPermissionBridgeTest, AnAddressInUseOnTheLastAttemptEndsTheStartWithThatError) {
  // A port some other socket holds: every claim succeeds, every bind fails.
  tcp::acceptor squatter(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  testing_support::CapturedLog log;
  auto blocked = MakeRetryingBridge(MakeShared<FixedPortSource>(squatter.local_endpoint().port()));
  const Result<void> refused = loop_.Drive(blocked->StartAsync(hooks_, {}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().system, std::error_code(EADDRINUSE, std::system_category()));
  size_t retries = 0;
  for (const auto& entry : log.Entries()) retries += entry.text.find("bind attempt") != std::string::npos;
  EXPECT_EQ(retries, 14u);
  // The failed attempts left no claim behind.
  EXPECT_TRUE(LoopbackPortClaims::TryClaim(squatter.local_endpoint().port()));
  LoopbackPortClaims::Release(squatter.local_endpoint().port());
}

TEST_F(LocalPermissionBridgeTest, RoutesAnswerWithTheirStatusCodes) {
  const std::string exact_cap_body = [] {
    std::string body = SessionBody(",\"waiting\":true");
    body.append(LocalPermissionBridge::kHookBodyCap - body.size(), ' ');
    return body;
  }();
  struct Case {
    std::string name;
    std::string request;  // with "{T}" for the own token
    int status;
  };
  const std::vector<Case> cases = {
      {"session start", Post("/{T}/claude/session-start", SessionBody()), 204},
      {"codex session start", Post("/{T}/codex/session-start", SessionBody()), 204},
      {"another token", Post("/0123456789abcdef0123456789abcdef/claude/session-start", SessionBody()), 404},
      {"no token", Post("/claude/session-start", SessionBody()), 404},
      {"token without a route", Post("/{T}", SessionBody()), 404},
      {"unknown vendor", Post("/{T}/gemini/session-start", SessionBody()), 404},
      {"unknown vendor asks permission", Post("/{T}/gemini/permission-request", SessionBody()), 404},
      {"extra segment", Post("/{T}/x/claude/session-start", SessionBody()), 404},
      {"codex subagent", Post("/{T}/codex/subagent", SessionBody(",\"subagent_id\":\"s\",\"live\":true")), 404},
      {"GET subagent", "GET /{T}/claude/subagent HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 404},
      {"another site's name for loopback", "POST /{T}/claude/session-start HTTP/1.1\r\nHost: x\r\n\r\n", 403},
      {"no Host", "POST /{T}/claude/session-start HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 403},
      {"unknown route", Post("/{T}/claude/stop", SessionBody()), 404},
      {"query string on a hook route", Post("/{T}/claude/input-wait?x=1", SessionBody(",\"waiting\":true")), 204},
      {"escaped path", Post("/{T}/claude/session%2Dstart", SessionBody()), 204},
      {"waiting as text", Post("/{T}/claude/input-wait", SessionBody(",\"waiting\":\"true\"")), 400},
      {"waiting missing", Post("/{T}/claude/input-wait", SessionBody()), 400},
      {"session id no GUID", Post("/{T}/claude/session-start", "{\"session_id\":\"abc\"}"), 400},
      {"session id missing", Post("/{T}/claude/tool-settled", "{}"), 400},
      {"body no object", Post("/{T}/claude/session-start", "[1]"), 400},
      {"body no JSON", Post("/{T}/claude/session-start", "{"), 400},
      {"body of exactly the cap", Post("/{T}/claude/input-wait", exact_cap_body), 204},
      {"body one byte over the cap", Post("/{T}/claude/input-wait", exact_cap_body + " "), 413},
      {"long tool use id", Post("/{T}/claude/tool-settled", SessionBody(",\"tool_use_id\":\"" +
                                                                        std::string(129, 'a') + "\"")), 400},
      {"empty subagent id", Post("/{T}/claude/subagent", SessionBody(",\"subagent_id\":\"\",\"live\":true")), 400},
      {"subagent live missing", Post("/{T}/claude/subagent", SessionBody(",\"subagent_id\":\"s\"")), 400},
      {"head over its cap", "POST /{T}/claude/session-start HTTP/1.1\r\nX: " +
                                std::string(LocalPermissionBridge::kHeadCap, 'x') + "\r\n\r\n", 431},
  };
  for (const Case& c : cases) {
    std::string request = c.request;
    for (size_t at; (at = request.find("{T}")) != std::string::npos;) request.replace(at, 3, token_);
    EXPECT_EQ(Send(request), c.status) << c.name;
  }
}

TEST_F(LocalPermissionBridgeTest, LifecycleRoutesHandTheAttributedAgentToTheOrchestrator) {
  clock_.SetUtcNow(std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'000)));
  ASSERT_EQ(PostTo("/claude/input-wait", SessionBody(",\"waiting\":true,\"agent_id\":\"a\",\"cwd\":\"/w\"")), 204);
  ASSERT_EQ(PostTo("/codex/input-wait", SessionBody(",\"waiting\":false,\"subagent_id\":\"sub\",\"cwd\":7")), 204);
  ASSERT_EQ(PostTo("/claude/session-start", SessionBody()), 204);
  ASSERT_EQ(PostTo("/claude/subagent", SessionBody(",\"subagent_id\":\"sub\",\"live\":true")), 204);
  ASSERT_EQ(PostTo("/claude/subagent", SessionBody(",\"subagent_id\":\"sub\",\"live\":false,\"sent_at\":0")), 204);
  EXPECT_EQ(hooks_.calls, (std::vector<std::string>{"input-wait agent-1 waiting", "input-wait agent-1 working subagent",
                                                    "session-start agent-1", "subagent agent-1 sub live",
                                                    "subagent agent-1 sub stopped"}));
  EXPECT_EQ(hooks_.subagent_times, (std::vector<int64_t>{1'700'000'000'000, 0}));
  ASSERT_GE(hooks_.attributions.size(), 2u);
  // The session id in its canonical form; a field of another kind is absent.
  EXPECT_EQ(hooks_.attributions[0], (PermissionAttribution{"a", std::string(kCanonical), "/w"}));
  EXPECT_EQ(hooks_.attributions[1], (PermissionAttribution{std::nullopt, std::string(kCanonical), std::nullopt}));
}

TEST_F(LocalPermissionBridgeTest, ToolSettledCarriesWhatTheHookSaidWithinItsBounds) {
  const std::string big_input = "\"" + std::string(HookLifecycleRoutes::kMaxToolInputBytes, 'i') + "\"";
  struct Case {
    std::string name;
    std::string fields;
    ToolSettledNotice expected;
  };
  const std::string session(kCanonical);
  const std::vector<Case> cases = {
      {"all fields",
       ",\"tool_use_id\":\"tu\",\"subagent_id\":\"sa\",\"tool_name\":\"Bash\",\"tool_input\":{\"command\":\"ls\"},"
       "\"sent_at\":5",
       {session, "tu", "sa", "Bash", "{\"command\":\"ls\"}", std::chrono::system_clock::time_point(5ms)}},
      {"sent at zero is no time", ",\"sent_at\":0", {session, {}, {}, "", {}, std::nullopt}},
      {"input without a name is dropped", ",\"tool_input\":{}", {session, {}, {}, "", {}, std::nullopt}},
      {"name over its bound drops name and input",
       ",\"tool_name\":\"" + std::string(513, 'n') + "\",\"tool_input\":{}", {session, {}, {}, "", {}, std::nullopt}},
      {"input over its bound is dropped", ",\"tool_name\":\"Bash\",\"tool_input\":" + big_input + " ",
       {session, {}, {}, "Bash", {}, std::nullopt}},
  };
  for (const Case& c : cases) {
    hooks_.settled.clear();
    ASSERT_EQ(PostTo("/claude/tool-settled", SessionBody(c.fields)), 204) << c.name;
    ASSERT_EQ(hooks_.settled.size(), 1u) << c.name;
    EXPECT_EQ(hooks_.settled[0], c.expected) << c.name;
  }
}

TEST_F(LocalPermissionBridgeTest, SessionStartWaitsUpToTwoSecondsForTheAgent) {
  // Attributable on the fourth attempt: three 50 ms retries.
  hooks_.attributable_after = 3;
  ASSERT_EQ(Send(Post("/" + token_ + "/claude/session-start", SessionBody())), 204);
  EXPECT_EQ(hooks_.calls, std::vector<std::string>{"session-start agent-1"});
  EXPECT_EQ(hooks_.attempts, 4);

  // Never attributable: answered after the window, nobody told.
  hooks_ = RecordingHooks{};
  hooks_.attributable_after = -1;
  const Clock::SteadyTime second = clock_.SteadyNow();
  ASSERT_EQ(loop_.Drive(ExchangeAsync(bridge_->Port(), Post("/" + token_ + "/claude/session-start", SessionBody())),
                        50ms)
                .substr(9, 3),
            "204");
  EXPECT_TRUE(hooks_.calls.empty());
  EXPECT_GE(clock_.SteadyNow() - second, HookLifecycleRoutes::kSessionStartWindow);
  EXPECT_GE(hooks_.attributions.size(), 30u);
}

TEST_F(LocalPermissionBridgeTest, TheTokenNeverReachesTheLog) {
  testing_support::CapturedLog log;
  auto other = MakeBridge(MakeShared<EphemeralLoopbackPortSource>());
  ASSERT_TRUE(loop_.Drive(other->StartAsync(hooks_, {})));
  const std::string token = other->BaseUrl()->substr(other->BaseUrl()->rfind('/') + 1);
  EXPECT_TRUE(log.Contains("Local permission bridge listening on http://127.0.0.1:" + std::to_string(other->Port()) +
                           "/<redacted>"));
  EXPECT_FALSE(log.Contains(token));
  const uint16_t port = other->Port();
  EXPECT_FALSE(LoopbackPortClaims::TryClaim(port));
  loop_.Drive(other->DisposeAsync());
  loop_.Drive(other->DisposeAsync());
  // Disposal released the port's claim.
  EXPECT_EQ(other->Port(), 0);
  EXPECT_TRUE(LoopbackPortClaims::TryClaim(port));
  LoopbackPortClaims::Release(port);
}

}  // namespace
}  // namespace drav
