// The account probes against stand-in `claude` and `codex` programs
// (tests/support/fake_vendor.py, and for "codex app-server" the scripted
// app-server tests/support/fake_codex_app_server.py): real children, real
// pipes, the deadline on the manual clock.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/json.hpp>

#include "core/harness/claude/claude_identity_probe.h"
#include "core/harness/claude/claude_paths.h"
#include "core/harness/codex/codex_account_probe.h"
#include "core/harness/codex/codex_paths.h"
#include "core/harness/vendor_process.h"
#include "core/harness/vendor_tables/vendor_homes.h"
#include "tests/core/async/await_in_test.h"
#include "tests/support/fake_vendor.h"
#include "tests/support/harness_registry_fixture.h"
#include "tests/support/manual_clock.h"
#include "tests/support/scratch_dir_test.h"

namespace drav {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::AwaitInTest;

class AccountProbeTest : public testing_support::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    fs::create_directories(root_ / "bin");
    fs::create_directories(root_ / "home/.codex");
    fs::create_directories(root_ / "home/.claude");
    fs::create_directories(root_ / "accounts/work");
    fake_.emplace(root_ / "bin", root_);
    registry_ = testing_support::TestHarnessRegistry(
        std::make_shared<const BinaryProbe>(std::vector<std::string>{(root_ / "bin").string()}),
        Home());
    runs_.emplace((root_ / "state").string(), "e1");
  }

  std::string Home() const { return (root_ / "home").string(); }
  std::string Work() const { return (root_ / "accounts/work").string(); }

  // The records of the last run go first. WhenStartedAndWaiting takes argv.bin as the sign that
  // the child started, and Sent reads the whole log, so a leftover file would fire the action too
  // early or add the last run's messages to this one's.
  void Scenario(const boost::json::object& scenario) {
    fs::remove(root_ / "argv.bin");
    fs::remove(root_ / "app_server.log");
    fake_->Scenario(scenario);
  }

  // The JSON-RPC methods the probe sent, and the ids of its answers to the
  // server's own requests.
  std::vector<std::string> Sent() const {
    std::vector<std::string> sent;
    // The log holds one JSON message per line; a line that does not parse throws and fails the
    // test.
    std::istringstream lines(fake_->Read("app_server.log"));
    for (std::string line; std::getline(lines, line);) {
      const boost::json::object message = boost::json::parse(line).as_object();
      if (const auto* method = message.if_contains("method")) {
        sent.emplace_back(method->as_string());
      } else {
        // A message without a method has to be an error answer, as at() throws when "id" or
        // "error" is absent. Serializing keeps the JSON quotes, so the refusal of request 9 reads:
        // answer 9 "Method not found: item/tool/requestUserInput".
        sent.push_back("answer " + boost::json::serialize(message.at("id")) + " " +
                       boost::json::serialize(message.at("error").at("message")));
      }
    }
    return sent;
  }

  // Runs `action` on the loop once the stand-in started, the probe waits on
  // the clock and the scripted app-server read `logged` (when given).
  void WhenStartedAndWaiting(std::function<void()> action, std::string logged = "") {
    // The poll runs on real time because the start of a child shows up only as a file. The probe's
    // deadline is on the manual clock, so these 5 ms steps use up none of it.
    poll_.expires_after(5ms);
    poll_.async_wait([this, action, logged](boost::system::error_code ec) {
      if (ec) return;
      // All the conditions are needed before time may move: advancing the clock before the probe
      // has set its deadline would start that deadline from the later time, and nothing would then
      // reach it.
      if (fs::exists(root_ / "argv.bin") && clock_.WaiterCount() > 0 &&
          (logged.empty() || fake_->Read("app_server.log").find(logged) != std::string::npos)) {
        action();
      } else {
        // Arms the same timer again with copies of both arguments. What the action itself holds by
        // reference must live until the probe has ended.
        WhenStartedAndWaiting(action, logged);
      }
    });
  }

  // Two layers can fail here. AwaitInTest gives nothing when the probe never finished, which
  // becomes an error with the code "test"; otherwise the probe's own result is passed on, be it a
  // value or an error. Without a token argument nothing cancels the probe.
  Result<ProbeResult> Probe(const IAccountProbe& probe, const std::string& directory, CancelToken cancel = {}) {
    auto result = AwaitInTest(io_, probe.ProbeAsync(VendorAccount{.directory = directory}, std::move(cancel)));
    if (!result) return Error::Make("test", "the probe did not end");
    return std::move(*result);
  }

  std::optional<testing_support::FakeVendor> fake_;
  // Declared before the loop, so it is destroyed after it and waits still queued there do not
  // outlive the clock.
  testing_support::ManualClock clock_;
  boost::asio::io_context io_;
  // Built from io_, so it has to be declared after it.
  boost::asio::steady_timer poll_{io_};
  ProcessRunner runner_;
  std::shared_ptr<const HarnessRegistry> registry_;
  std::optional<HeadlessRunRoot> runs_;
};

// Wraps a result as one scripted answer: Reply("{}") gives {"reply":{"result":{}}}. The text is
// parsed here, so a typo in a constant throws in the test and never reaches the child.
boost::json::value Reply(const char* result_json) {
  return boost::json::object{{"reply", {{"result", boost::json::parse(result_json)}}}};
}
// The code is fixed at -32000 and comes back in the expected texts: "busy" as the answer to the
// limits read becomes "account/rateLimits/read: busy (-32000)".
boost::json::value ReplyError(const char* message) {
  return boost::json::object{{"reply", {{"error", {{"code", -32000}, {"message", message}}}}}};
}

constexpr char kInitialized[] = R"({"userAgent":"codex"})";
// The account id stands in workspaceRouting, beside the account and not inside it; the probe
// compares it with the accountId of the limits.
constexpr char kSignedInA[] =
    R"({"account":{"type":"chatgpt","email":"a@example.com","planType":"pro"},)"
    R"("workspaceRouting":{"chatgptAccountId":"acct-A"},"requiresOpenaiAuth":true})";
constexpr char kLimitsA[] =
    R"({"accountId":"acct-A","rateLimits":{"primary":{"usedPercent":25,"windowDurationMins":300},"planType":"pro"}})";
// Differs from kLimitsA in the accountId alone, so a different outcome can come only from the
// comparison of accounts.
constexpr char kLimitsB[] =
    R"({"accountId":"acct-B","rateLimits":{"primary":{"usedPercent":25,"windowDurationMins":300},"planType":"pro"}})";
// The offline shapes of the pinned CLI's answers
// (tests/codex_job/codex_account_probe_job_test.cc runs it).
constexpr char kNoHooks[] = R"({"data":[{"cwd":"/work","hooks":[],"warnings":[],"errors":[]}]})";
// A null account together with requiresOpenaiAuth reads as signed out. The empty object used in
// the "undetermined" case leaves sign_in unset instead.
constexpr char kSignedOut[] = R"({"account":null,"userId":null,"requiresOpenaiAuth":true,"workspaceRouting":null})";

struct CodexCase {
  std::string name;
  boost::json::array steps;
  // Members compared; what a case leaves unset must stay unset.
  ProbeResult expected;
  // Says whether limits must be present. They are kept out of `expected` and checked member by
  // member in the loop.
  bool limits_read = false;
  // What Sent() must give, in order; a request that should not be made is tested by its absence
  // here.
  std::vector<std::string> sent;
};

// The cases follow the exchange: initialize, account/read, account/rateLimits/read, hooks/list.
// What was read before a failure is kept, and the failure goes into the text of the member it
// concerns, so the probe still returns a value. A failed initialize, or a child that ends before
// the sign-in is known, fills both the identity and the limits error.
TEST_F(AccountProbeTest, CodexProbeFillsEachMemberByHowFarItGot) {
  const std::string stopped = "codex app-server stopped: codex app-server closed its output";
  // The sign-in of kSignedInA names acct-A. With kLimitsA the ids agree and the limits stay; with
  // kLimitsB they differ, so the limits are dropped and limits_error says why, though the request
  // was sent. When the sign-in names no account there is nothing to contradict, and acct-B becomes
  // the vendor_account_id; the plan stays unset even though the limits say "pro". The limits are
  // asked for a ChatGPT account and after a failed account/read, but not when signed out, with an
  // API key or in an undetermined state, where limits_note gives the reason.
  const std::vector<CodexCase> cases = {
      {"signed in, limits of the same account",
       {Reply(kInitialized), Reply(kSignedInA), Reply(kLimitsA), Reply(kNoHooks)},
       {.sign_in = "signed_in",
        .identity = AccountIdentity{.email = "a@example.com", .plan = "pro", .vendor_account_id = "acct-A"},
        .hook_trust = HookTrustObservation{"untrusted", ""}},
       true,
       {"initialize", "account/read", "account/rateLimits/read", "hooks/list"}},
      {"limits of another account are dropped",
       {Reply(kInitialized), Reply(kSignedInA), Reply(kLimitsB), Reply(kNoHooks)},
       {.sign_in = "signed_in",
        .identity = AccountIdentity{.email = "a@example.com", .plan = "pro", .vendor_account_id = "acct-A"},
        .limits_error = "usage identity does not match the signed-in account",
        .hook_trust = HookTrustObservation{"untrusted", ""}},
       false,
       {"initialize", "account/read", "account/rateLimits/read", "hooks/list"}},
      {"the limits name the account when the sign-in does not",
       {Reply(kInitialized), Reply(R"({"account":{"type":"chatgpt","email":"a@example.com"}})"), Reply(kLimitsB),
        Reply(kNoHooks)},
       {.sign_in = "signed_in",
        .identity = AccountIdentity{.email = "a@example.com", .vendor_account_id = "acct-B"},
        .hook_trust = HookTrustObservation{"untrusted", ""}},
       true,
       {"initialize", "account/read", "account/rateLimits/read", "hooks/list"}},
      {"signed out: no limits asked, trust still read",
       {Reply(kInitialized), Reply(kSignedOut), Reply(kNoHooks)},
       {.sign_in = "signed_out", .hook_trust = HookTrustObservation{"untrusted", ""}, .limits_note = "not signed in"},
       false,
       {"initialize", "account/read", "hooks/list"}},
      {"an API-key account has no ChatGPT account",
       {Reply(kInitialized), Reply(R"({"account":{"type":"apiKey"}})"), Reply(kNoHooks)},
       {.sign_in = "signed_in",
        .hook_trust = HookTrustObservation{"untrusted", ""},
        .limits_note = "no ChatGPT account"},
       false,
       {"initialize", "account/read", "hooks/list"}},
      {"an undetermined state",
       {Reply(kInitialized), Reply(R"({})"), Reply(kNoHooks)},
       {.hook_trust = HookTrustObservation{"untrusted", ""}, .limits_note = "no ChatGPT account"},
       false,
       {"initialize", "account/read", "hooks/list"}},
      {"a request of the server mid-stream is refused and the wait goes on",
       {Reply(kInitialized),
        boost::json::object{{"reply_raw",
                             {R"({"jsonrpc":"2.0","id":9,"method":"item/tool/requestUserInput"})",
                              R"({"jsonrpc":"2.0","method":"account/updated","params":{}})",
                              R"({"id":{id},"result":{"requiresOpenaiAuth":true}})"}}},
        boost::json::object{{"read", 1}}, Reply(kNoHooks)},
       {.sign_in = "signed_out", .hook_trust = HookTrustObservation{"untrusted", ""}, .limits_note = "not signed in"},
       false,
       {"initialize", "account/read", "answer 9 \"Method not found: item/tool/requestUserInput\"", "hooks/list"}},
      {"account/read answers an error: the limits are still asked",
       {Reply(kInitialized), ReplyError("auth broken"), Reply(kLimitsA), Reply(kNoHooks)},
       {.identity_error = "account/read: auth broken (-32000)", .hook_trust = HookTrustObservation{"untrusted", ""}},
       true,
       {"initialize", "account/read", "account/rateLimits/read", "hooks/list"}},
      {"the limits read answers an error",
       {Reply(kInitialized), Reply(kSignedInA), ReplyError("busy"), Reply(kNoHooks)},
       {.sign_in = "signed_in",
        .identity = AccountIdentity{.email = "a@example.com", .plan = "pro", .vendor_account_id = "acct-A"},
        .limits_error = "account/rateLimits/read: busy (-32000)",
        .hook_trust = HookTrustObservation{"untrusted", ""}},
       false,
       {"initialize", "account/read", "account/rateLimits/read", "hooks/list"}},
      {"initialize answers an error",
       {ReplyError("too old")},
       {.identity_error = "codex app-server initialize: too old (-32000)",
        .limits_error = "codex app-server initialize: too old (-32000)"},
       false,
       {"initialize"}},
      {"the child ends before the sign-in is read",
       {Reply(kInitialized), boost::json::object{{"read", 1}}, boost::json::object{{"exit", 3}}},
       {.identity_error = stopped, .limits_error = stopped},
       false,
       {"initialize", "account/read"}},
      {"the child ends during the trust check",
       {Reply(kInitialized), Reply(kSignedOut), boost::json::object{{"read", 1}}, boost::json::object{{"exit", 0}}},
       {.sign_in = "signed_out", .limits_note = "not signed in"},
       false,
       {"initialize", "account/read", "hooks/list"}},
  };
  // One probe object serves all the cases, so state kept from one run would show up in the next.
  const CodexAccountProbe probe(*registry_, *runs_, Home(), std::nullopt, clock_);
  for (const CodexCase& c : cases) {
    SCOPED_TRACE(c.name);
    Scenario({{"app_server", c.steps}});
    Result<ProbeResult> result = Probe(probe, Work());
    // Holds for the failing cases too: an error answer or a child that ended is still a value,
    // with the text in its members.
    ASSERT_TRUE(result) << result.error().message;
    ProbeResult expected = c.expected;
    // The fingerprint depends on the scratch paths and cannot stand in the table, so it is copied
    // from the result and the comparison below tests the rest of the observation. If the result
    // has no trust at all, the expected one stays set and that comparison fails.
    if (expected.hook_trust) expected.hook_trust->fingerprint = result->hook_trust ? result->hook_trust->fingerprint : "";
    EXPECT_EQ(result->limits.has_value(), c.limits_read);
    // EXPECT_EQ above does not stop the test, so the limits are looked at only when they are
    // there.
    if (c.limits_read && result->limits) {
      EXPECT_EQ(result->limits->windows.size(), 1u);
      EXPECT_EQ(result->limits->plan, "pro");
      // Nothing advances the manual clock in this test, so the time of the reading can be compared
      // exactly.
      EXPECT_EQ(result->limits->produced_at, json::DateTimeOffset::FromSystemTime(clock_.UtcNow()));
    }
    result->limits.reset();
    EXPECT_EQ(result->sign_in, expected.sign_in);
    EXPECT_EQ(result->identity, expected.identity);
    EXPECT_EQ(result->identity_error, expected.identity_error);
    EXPECT_EQ(result->limits_error, expected.limits_error);
    EXPECT_EQ(result->hook_trust, expected.hook_trust);
    EXPECT_EQ(result->limits_note, expected.limits_note);
    EXPECT_EQ(Sent(), c.sent);
    if (result->hook_trust) {
      // Makes up for the copied value above: the fingerprint must be that of the account's own
      // Codex paths, not of the default home.
      EXPECT_EQ(result->hook_trust->fingerprint, CodexTrustFingerprint::Of(CodexPaths(Home(), Work())));
    }
  }
}

// The daemon's own CODEX_HOME points elsewhere, so a child that merely inherited it would be seen.
// Another directory must be passed in the variable, while for the default home the variable has to
// be taken out.
TEST_F(AccountProbeTest, CodexProbeReachesExactlyTheAccountsHome) {
  const CodexAccountProbe probe(*registry_, *runs_, Home(), std::nullopt, clock_);
  ::setenv("CODEX_HOME", "/daemon/own/codex", 1);
  struct Case {
    std::string directory;
    // nullopt means that the child must not have the variable at all, which is not the same as an
    // empty value.
    std::optional<std::string> codex_home;
  };
  // The third directory, "/./.codex/" below the home, is another spelling of the default. Compared
  // as plain text it would differ and the variable would be set; the probe has to recognise it and
  // leave the variable out.
  for (const Case& c : std::vector<Case>{{Work(), Work()}, {Home() + "/.codex", std::nullopt},
                                         {Home() + "/./.codex/", std::nullopt}}) {
    SCOPED_TRACE(c.directory);
    Scenario({{"app_server", {Reply(kInitialized), Reply(kSignedOut), Reply(kNoHooks)}}});
    ASSERT_TRUE(Probe(probe, c.directory));
    const boost::json::object environment = fake_->Environment();
    const auto* codex_home = environment.if_contains("CODEX_HOME");
    EXPECT_EQ(codex_home ? std::optional<std::string>(codex_home->as_string()) : std::nullopt, c.codex_home);
    // The marker is set whichever account is probed.
    EXPECT_EQ(environment.at("DRAV_SKIP"), "1");
    EXPECT_EQ(fake_->Argv(), (std::vector<std::string>{"app-server"}));
  }
  ::unsetenv("CODEX_HOME");
}

// Two failures with different outcomes: a broken line makes the whole probe an error, while a
// missing program is a value with the same text in both error members.
TEST_F(AccountProbeTest, CodexProbeFailuresThatEndTheProbe) {
  // A line that is not JSON reaches the caller, after the child was shut down.
  const CodexAccountProbe probe(*registry_, *runs_, Home(), std::nullopt, clock_);
  // Initialize is answered and the next request is read before the broken line is written, so the
  // line arrives while the probe waits for the answer to account/read.
  Scenario({{"app_server", {Reply(kInitialized), boost::json::object{{"read", 1}},
                            boost::json::object{{"raw", "{not json"}}}}});
  Result<ProbeResult> result = Probe(probe, Work());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, ErrorReason::kInvalid);

  // No program.
  const auto nowhere = testing_support::TestHarnessRegistry(
      std::make_shared<const BinaryProbe>(std::vector<std::string>{(root_ / "empty").string()}), Home());
  // The registry behind this probe searches a directory that was never created, so no program can
  // be found there.
  const CodexAccountProbe missing(*nowhere, *runs_, Home(), std::nullopt, clock_);
  result = Probe(missing, Work());
  ASSERT_TRUE(result);
  // The whole value is compared: sign_in, the limits and the hook trust must stay unset as well.
  EXPECT_EQ(*result, (ProbeResult{.identity_error = "codex not found on PATH or in the desktop app",
                                  .limits_error = "codex not found on PATH or in the desktop app"}));
}

// The probe ends on its own deadline with a value that keeps what was read so far, and on the
// caller's token with an error.
TEST_F(AccountProbeTest, CodexProbeDeadlineAndCancellation) {
  // Whole seconds are printed without a fraction, and 2500 ms becomes "2.5s".
  EXPECT_EQ(CodexAccountProbe::DeadlineMessage(10s), "codex app-server did not answer within 10s");
  EXPECT_EQ(CodexAccountProbe::DeadlineMessage(2500ms), "codex app-server did not answer within 2.5s");

  const CodexAccountProbe probe(*registry_, *runs_, Home(), std::nullopt, clock_, 10s);
  EXPECT_EQ(probe.Limit(), 10s);
  EXPECT_EQ(probe.Deadline(), 10s);
  // Silence from the start: both members hold the deadline.
  Scenario({{"app_server", boost::json::array{}}});
  // Advancing by exactly the limit makes the deadline due, so the limit itself counts as passed
  // and the test spends no ten real seconds.
  WhenStartedAndWaiting([this] { clock_.Advance(10s); });
  Result<ProbeResult> result = Probe(probe, Work());
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(*result, (ProbeResult{.identity_error = "codex app-server did not answer within 10s",
                                  .limits_error = "codex app-server did not answer within 10s"}));

  // Silence after the sign-in: the identity is kept.
  Scenario({{"app_server", {Reply(kInitialized), Reply(kSignedInA)}}});
  // Waiting for the limits request in the log places the deadline after the sign-in: the probe
  // sends that request once it has the answer to account/read. Without this the clock could move
  // earlier and the identity would be missing. The clock already stands 10 s further on from the
  // first part, but the new deadline counts from there.
  WhenStartedAndWaiting([this] { clock_.Advance(10s); }, "account/rateLimits/read");
  result = Probe(probe, Work());
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->sign_in, "signed_in");
  EXPECT_TRUE(result->identity);
  EXPECT_FALSE(result->identity_error);
  EXPECT_EQ(result->limits_error, "codex app-server did not answer within 10s");

  // The caller's cancellation is an error, not a text.
  CancelSource caller;
  Scenario({{"app_server", boost::json::array{}}});
  // The clock stays still here, so the token is what ends the probe. The source is captured by
  // reference and lives until the end of the test.
  WhenStartedAndWaiting([&caller] { caller.Cancel(); });
  result = Probe(probe, Work(), caller.Token());
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().IsCancelled());
}

// A boolean loggedIn decides, whatever the exit code: false with exit 1 is a plain "signed_out".
// Without it the result is an error text with the exit code and the error output, or the standard
// output when there is no error output.
TEST_F(AccountProbeTest, ClaudeProbeReadsTheAuthStatus) {
  struct Case {
    std::string name;
    boost::json::object scenario;
    ProbeResult expected;
  };
  // The text is trimmed before it is cut. From two blanks, 500 letters and a line break, 200
  // letters remain; cutting first would leave 198.
  const std::string long_error = "  " + std::string(500, 'e') + "\n";
  // A signed-in answer gives an identity even when it is empty, so "signed in without details"
  // differs from having no identity. An email of 5 is dropped without spoiling the rest, but a
  // loggedIn of "yes" is not taken for true and leaves the sign-in undetermined.
  const std::vector<Case> cases = {
      {"signed out with exit 1", {{"stdout", R"({"loggedIn":false})"}, {"exit", 1}}, {.sign_in = "signed_out"}},
      {"signed in without details", {{"stdout", R"({"loggedIn":true})"}},
       {.sign_in = "signed_in", .identity = AccountIdentity{}}},
      {"signed in",
       {{"stdout", R"({"loggedIn":true,"email":"c@example.com","orgId":"o1","orgName":"Org",)"
                   R"("subscriptionType":"max","authMethod":"claude.ai"})"}},
       {.sign_in = "signed_in",
        .identity = AccountIdentity{.email = "c@example.com", .org_id = "o1", .org_name = "Org", .plan = "max"}}},
      {"members of the wrong kind count as absent", {{"stdout", R"({"loggedIn":true,"email":5})"}},
       {.sign_in = "signed_in", .identity = AccountIdentity{}}},
      {"a string loggedIn, error output shown",
       {{"stdout", R"({"loggedIn":"yes"})"}, {"stderr", " not sure \n"}, {"exit", 2}},
       {.identity_error = "claude auth status exited 2: not sure"}},
      {"no error output: the standard output is shown", {{"stdout", "  Not logged in  "}, {"exit", 1}},
       {.identity_error = "claude auth status exited 1: Not logged in"}},
      {"a long error is cut", {{"stderr", long_error}, {"exit", 1}},
       {.identity_error = "claude auth status exited 1: " + std::string(200, 'e')}},
  };
  const ClaudeIdentityProbe probe(runner_, *registry_, *runs_, Home(), clock_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scenario(c.scenario);
    Result<ProbeResult> result = Probe(probe, Work());
    ASSERT_TRUE(result) << result.error().message;
    // Compares the complete value, so a member that a case does not name must be unset.
    EXPECT_EQ(*result, c.expected);
    EXPECT_EQ(fake_->Argv(), (std::vector<std::string>{"auth", "status", "--json"}));
  }
}

// Covers what lies around the answer: which account the child is pointed at, the limit, the
// caller's cancellation and a missing program. The last two differ in kind, as cancellation is an
// error and a missing program a value.
TEST_F(AccountProbeTest, ClaudeProbeChoosesTheAccountAndKeepsToItsLimit) {
  const ClaudeIdentityProbe probe(runner_, *registry_, *runs_, Home(), clock_, 10s);
  EXPECT_EQ(probe.Limit(), 10s);
  EXPECT_EQ(probe.Timeout(), 10s);
  ::setenv("CLAUDE_CONFIG_DIR", "/daemon/own/claude", 1);
  struct Case {
    std::string directory;
    // nullopt stands for a variable that must be absent, although the daemon's own environment has
    // one.
    std::optional<std::string> config_dir;
  };
  for (const Case& c : std::vector<Case>{{Work(), Work()}, {Home() + "/.claude", std::nullopt}}) {
    Scenario({{"stdout", R"({"loggedIn":false})"}});
    ASSERT_TRUE(Probe(probe, c.directory));
    const boost::json::object environment = fake_->Environment();
    const auto* config_dir = environment.if_contains("CLAUDE_CONFIG_DIR");
    EXPECT_EQ(config_dir ? std::optional<std::string>(config_dir->as_string()) : std::nullopt, c.config_dir)
        << c.directory;
  }
  ::unsetenv("CLAUDE_CONFIG_DIR");

  Scenario({{"sleep", 60}});
  WhenStartedAndWaiting([this] { clock_.Advance(10s); });
  Result<ProbeResult> result = Probe(probe, Work());
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(*result, ClaudeIdentityProbe::Failed("claude auth status did not answer within 10s"));

  CancelSource caller;
  // Writing the scenario again also removes the last child's argv.bin, so the cancellation waits
  // for the new child.
  Scenario({{"sleep", 60}});
  WhenStartedAndWaiting([&caller] { caller.Cancel(); });
  result = Probe(probe, Work(), caller.Token());
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().IsCancelled());

  const auto nowhere = testing_support::TestHarnessRegistry(
      std::make_shared<const BinaryProbe>(std::vector<std::string>{(root_ / "empty").string()}), Home());
  const ClaudeIdentityProbe missing(runner_, *nowhere, *runs_, Home(), clock_);
  result = Probe(missing, Work());
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, ClaudeIdentityProbe::Failed("claude not found on PATH or in the desktop app"));
}

// Each probe runs in a private directory of its own under the run root, gone
// once it answered; a run root others may use starts no probe at all.
TEST_F(AccountProbeTest, ProbesRunOnlyInPrivateRunDirectories) {
  // The directory that the run root built in SetUp uses below <root>/state.
  const fs::path run_root = root_ / "state" / "headless-runs";
  const ClaudeIdentityProbe claude(runner_, *registry_, *runs_, Home(), clock_);
  const CodexAccountProbe codex(*registry_, *runs_, Home(), std::nullopt, clock_);
  Scenario({{"stdout", R"({"loggedIn":false})"}});
  ASSERT_TRUE(Probe(claude, Work()));
  const std::string claude_cwd = fake_->Read("cwd.txt");
  // The record is the path, a blank and the mode. Splitting at the last blank keeps a path that
  // has blanks itself, and the parent of what is left must be the run root.
  EXPECT_EQ(fs::path(claude_cwd.substr(0, claude_cwd.rfind(' '))).parent_path(), run_root) << claude_cwd;
  // The leading blank makes this the whole mode: 1700 or 2700 would not match.
  EXPECT_TRUE(claude_cwd.ends_with(" 700")) << claude_cwd;
  // A server that exits at once is enough, as what counts here is where it was started and not
  // what it answered.
  Scenario({{"app_server", boost::json::array{boost::json::object{{"exit", 0}}}}});
  ASSERT_TRUE(Probe(codex, Work()));
  const std::string codex_cwd = fake_->Read("cwd.txt");
  EXPECT_EQ(fs::path(codex_cwd.substr(0, codex_cwd.rfind(' '))).parent_path(), run_root) << codex_cwd;
  // Checked after both probes, so each must have removed its own directory, also the one whose
  // child ended early.
  EXPECT_TRUE(fs::is_empty(run_root));

  // Adds the two write bits and leaves the others as they are, which makes the run root more than
  // owner-only.
  fs::permissions(run_root, fs::perms::group_write | fs::perms::others_write, fs::perm_options::add);
  // Tests the start and the end of the text; the mode printed between them is left open.
  const auto refused = [&](const std::optional<std::string>& error) {
    return error && error->starts_with("'" + run_root.string() + "' is mode ") && error->ends_with(", not owner-only.");
  };
  // The scenario would report signed in, so a set sign_in would show that the program had run. It
  // also clears argv.bin, which the last check of this test relies on.
  Scenario({{"stdout", R"({"loggedIn":true})"}});
  Result<ProbeResult> result = Probe(claude, Work());
  ASSERT_TRUE(result);
  EXPECT_TRUE(refused(result->identity_error)) << result->identity_error.value_or("");
  EXPECT_FALSE(result->sign_in);
  result = Probe(codex, Work());
  ASSERT_TRUE(result);
  EXPECT_TRUE(refused(result->identity_error)) << result->identity_error.value_or("");
  EXPECT_FALSE(fs::exists(root_ / "argv.bin")) << "no probe started";
  fs::permissions(run_root, fs::perms::owner_all, fs::perm_options::replace);
}

// The rule behind the environment checks above, without a child: the vendor's default directory
// means removing the variable, another directory means setting it. Paths are compared after
// clean-up, so "/h/.claude/" and "/h/x/../.codex" count as the defaults.
TEST(VendorProcessTest, HomeVariablePlans) {
  EXPECT_EQ(VendorHomePlan::Of(*HarnessOverrides::HomeEnvVar(HarnessId::kClaude), "/h/.claude/", "/h/.claude"),
            (VendorHomePlan{.remove = {"CLAUDE_CONFIG_DIR"}}));
  EXPECT_EQ(VendorHomePlan::Of(*HarnessOverrides::HomeEnvVar(HarnessId::kClaude), "/h/work", "/h/.claude"),
            (VendorHomePlan{.set = {{"CLAUDE_CONFIG_DIR", "/h/work"}}}));
  EXPECT_EQ(VendorHomeEnv::Plan(HarnessId::kCodex, "/h/x/../.codex", "/h"),
            (VendorHomeVariable::Planned{"CODEX_HOME", std::nullopt}));
  EXPECT_EQ(VendorHomeEnv::Plan(HarnessId::kClaude, "/h/work", "/h"),
            (VendorHomeVariable::Planned{"CLAUDE_CONFIG_DIR", "/h/work"}));
  // No plan at all, unlike the Codex plan above, which names a variable and holds nullopt to have
  // it removed.
  EXPECT_EQ(VendorHomeEnv::Plan(HarnessId::kCursor, "/h/work", "/h"), std::nullopt);
  EXPECT_EQ(CodexPaths::OfAccount("/h", "/h/.codex/").Root(), "/h/.codex");
  EXPECT_EQ(CodexPaths::OfAccount("/h", "/a/work").Root(), "/a/work");
  // The default directory must equal having no override. Taken as an override, it would move
  // .claude.json from the home into the .claude directory.
  EXPECT_EQ(ClaudePaths::OfAccount("/h", "/h/.claude"), ClaudePaths("/h", std::nullopt));
  EXPECT_EQ(ClaudePaths::OfAccount("/h", "/a/c").ConfigDir(), "/a/c");
}

}  // namespace
}  // namespace drav
