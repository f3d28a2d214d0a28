/*
 * Checks what reaches a report sink when an agent's status, resolved model, slash commands or
 * explicit reviewer model is reported, and when nothing may be sent. A fake sink turns each call
 * into one line of text, so the tests compare whole lists, which fixes content, order and the
 * absence of extra sends. Calls that take an executor can leave work on it, so the io_context is
 * drained before the sink is read. The coroutines are awaited to their end instead. Cases that
 * give up or fail are checked through captured log text.
 */
#include "daemon/orchestrator/reports/model_reports.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "daemon/runtimes/hosted_agent_runtime_factory.h"
#include "tests/core/async/await_in_test.h"
#include "tests/support/captured_log.h"
#include "tests/support/launch_window_double.h"
#include "tests/support/scratch_dir_test.h"

namespace drav {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// Each call is recorded before its answer is made, so a failing sink still shows the attempt. The
// `fail` switch affects the model, command and reviewer reports; a status send succeeds
// regardless.
class ModelReportSinkFake final : public IModelReportSink {
 public:
  asio::awaitable<Result<void>> AgentStatusChangedAsync(std::string id, std::string status,
                                                        std::optional<std::string> session) override {
    // A missing session is written as "-", which keeps it apart from an empty one:
    // "status:a1:Running:-" against "status:a1:Running:".
    sent.push_back("status:" + id + ":" + status + ":" + session.value_or("-"));
    co_return Result<void>();
  }
  asio::awaitable<Result<void>> ReportAgentResolvedModelAsync(std::string id, std::string model) override {
    sent.push_back("model:" + id + ":" + model);
    co_return Answer();
  }
  asio::awaitable<Result<void>> ReportAgentCommandsAsync(std::string id,
                                                         std::vector<HostedAgentCommand> commands) override {
    sent.push_back("commands:" + id + ":" + std::to_string(commands.size()));
    co_return Answer();
  }
  asio::awaitable<Result<void>> ReportExplicitReviewerModelResolvedAsync(
      ExplicitReviewerModelResolvedV1 report) override {
    sent.push_back("explicit:" + report.agent_id);
    co_return Answer();
  }
  Result<void> Answer() {
    if (fail) return Error::Make("hub_down", "not connected");
    return {};
  }
  bool fail = false;
  std::vector<std::string> sent;
};

// Runs until no work is left. The restart matters on a context that has already run dry: it stays
// stopped, and run() would return at once without touching newly posted work.
void Drain(asio::io_context& io) {
  io.restart();
  io.run();
}

TEST(ModelReportsTest, StatusSendsHonourRefusalAndReapVerdicts) {
  const testing_support::LaunchWindowDouble open(true);
  ReapVerdictGate reaped_in_window(open);
  // An ASSERT, because the last two cases mean nothing unless this gate holds a verdict. The
  // callback only hands back a default Task, as the cases need the verdict and no real reap.
  ASSERT_TRUE(reaped_in_window.TryStartReap("acp_surface_violation", [] { return ReapVerdictGate::Task(); }));
  ReapVerdictGate clean(open);
  // A null `gate` stands for an agent without one. `started` is both the expected return value and
  // whether exactly one line reaches the sink.
  struct Case {
    std::string what;
    bool refused;
    ReapVerdictGate* gate;
    std::string status;
    bool started;
  };
  // The two vetoes differ in strength: a refused registration holds back even "Failed", while a
  // reap verdict holds back "Completed" but lets "Failed" through.
  const std::vector<Case> cases = {
      {"plain runtime", false, nullptr, "Running", true},
      {"refused registration, even a failure", true, nullptr, "Failed", false},
      {"refused registration", true, nullptr, "Running", false},
      {"a gate without a verdict", false, &clean, "Completed", true},
      {"a reap inside the launch window withholds a non-failure status", false, &reaped_in_window, "Completed",
       false},
      {"a failure goes out whatever the verdict", false, &reaped_in_window, "Failed", true},
  };
  for (const Case& c : cases) {
    asio::io_context io;
    auto sink = MakeShared<ModelReportSinkFake>();
    // Starts as an event that is not set. If a withheld send left this handle as it was, the check
    // after the drain would fail, so the call has to clear it, replace it or set it.
    ReportTask sent = std::make_shared<Event>(io.get_executor());
    const StatusSendAgent agent{.id = "a1",
                                .registration_refused = c.refused,
                                .session_id = "s-own",
                                .reap_gate = c.gate != nullptr ? std::optional(std::ref(*c.gate)) : std::nullopt};
    // No session is passed here, so the line must carry the agent's own one, as in
    // "status:a1:Running:s-own".
    EXPECT_EQ(TrySendAgentStatus(io.get_executor(), sink, agent, c.status, std::nullopt, sent, Logger("test")),
              c.started)
        << c.what;
    Drain(io);
    EXPECT_TRUE(sent == nullptr || sent->IsSet()) << c.what << ": the task ends";
    EXPECT_EQ(sink->sent, c.started ? std::vector<std::string>{"status:a1:" + c.status + ":s-own"}
                                    : std::vector<std::string>{})
        << c.what;
  }
  asio::io_context io;
  auto sink = MakeShared<ModelReportSinkFake>();
  ReportTask sent;
  // A session given with the call wins over the agent's "s-own". The task handle starts out null
  // this time, which must work too.
  TrySendAgentStatus(io.get_executor(), sink, {.id = "a1", .session_id = "s-own"}, "Running", "s-given", sent,
                     Logger("test"));
  Drain(io);
  EXPECT_EQ(sink->sent, std::vector<std::string>{"status:a1:Running:s-given"});
}

class ModelReportsFilesTest : public testing_support::ScratchDirTest {};

TEST_F(ModelReportsFilesTest, ResolvedModelTakesCodexConfigForItsDefault) {
  const fs::path with_model = root_ / "with" / "config.toml";
  const fs::path blank_model = root_ / "blank" / "config.toml";
  fs::create_directories(with_model.parent_path());
  fs::create_directories(blank_model.parent_path());
  // The second `model` belongs to the [profiles.x] table. The expected "gpt-5-codex" shows that
  // only the top-level key counts.
  std::ofstream(with_model) << "# mine\nmodel = \"gpt-5-codex\"\n[profiles.x]\nmodel = \"other\"\n";
  std::ofstream(blank_model) << "model = \"  \"\n";
  struct Case {
    std::string what;
    std::string vendor;
    std::optional<std::string> model;
    fs::path config;
    std::vector<std::string> sent;
    std::vector<std::string> stored;
  };
  // Vendor and default name match in any letter case ("Codex", "DEFAULT"). When the config yields
  // nothing, the name goes out as it was spelled: "DEFAULT" with a missing file gives
  // "model:a1:DEFAULT", whereas no model at all gives no report.
  const std::vector<Case> cases = {
      {"codex default takes config.toml", "codex", "Default", with_model, {"model:a1:gpt-5-codex"}, {"gpt-5-codex"}},
      {"codex with no model takes config.toml", "Codex", std::nullopt, with_model, {"model:a1:gpt-5-codex"},
       {"gpt-5-codex"}},
      {"codex default with a blank config reports Default, shown nowhere", "codex", "Default", blank_model,
       {"model:a1:Default"}, {}},
      {"codex without a model and a blank config reports nothing", "codex", std::nullopt, blank_model, {}, {}},
      {"codex without a config file", "codex", "DEFAULT", root_ / "missing.toml", {"model:a1:DEFAULT"}, {}},
      {"claude default is reported but not shown", "claude", "default", with_model, {"model:a1:default"}, {}},
      {"a named model is taken as it is", "codex", "o3", with_model, {"model:a1:o3"}, {"o3"}},
      {"an empty model of another vendor reports nothing", "claude", "", with_model, {}, {}},
  };
  for (const Case& c : cases) {
    asio::io_context io;
    auto sink = MakeShared<ModelReportSinkFake>();
    std::vector<std::string> stored;
    const std::optional<std::string> resolved = ResolvedModelOf(c.vendor, c.model, c.config.string());
    if (resolved) {
      // The coroutine reads its captures through the lambda object, a temporary that lives until
      // the end of this statement. The await therefore has to finish inside the same expression.
      testing_support::AwaitInTest(io, [&]() -> asio::awaitable<bool> {
        co_await SendResolvedModel(sink, "a1", *resolved, Logger("test"));
        co_return true;
      }());
      // The test fills `stored` itself: a default name in any spelling is sent but not kept for
      // display.
      if (!IsDefaultModel(*resolved)) stored.push_back(*resolved);
    }
    EXPECT_EQ(sink->sent, c.sent) << c.what;
    EXPECT_EQ(stored, c.stored) << c.what;
  }
}

TEST(ModelReportsTest, CommandsAreStoredLocallyAndReportedUnlessServerSilent) {
  struct Case {
    std::string what;
    // Three states: true for an agent the server must not hear about, false for a visible one, and
    // no value for an agent no longer in the table. Only true stops the send.
    std::optional<bool> in_table_silent;
    bool sent;
  };
  for (const Case& c : std::vector<Case>{{"server-visible agent", false, true},
                                         {"private agent: stored, not sent", true, false},
                                         {"agent left the table: still sent", std::nullopt, true}}) {
    asio::io_context io;
    auto sink = MakeShared<ModelReportSinkFake>();
    testing_support::AwaitInTest(io, [&]() -> asio::awaitable<bool> {
      co_await ReportCommands(sink, "a1", std::vector<HostedAgentCommand>(2), c.in_table_silent, Logger("test"));
      co_return true;
    }());
    EXPECT_EQ(sink->sent, c.sent ? std::vector<std::string>{"commands:a1:2"} : std::vector<std::string>{}) << c.what;
  }
  testing_support::CapturedLog captured;
  asio::io_context io;
  auto failing = MakeShared<ModelReportSinkFake>();
  failing->fail = true;
  testing_support::AwaitInTest(io, [&]() -> asio::awaitable<bool> {
    // An empty command list is still reported: the warning expected below can only come from the
    // sink having been called and refusing. The coroutine must also end normally after that
    // failure.
    co_await ReportCommands(failing, "a2", {}, std::nullopt, Logger("test"));
    co_return true;
  }());
  EXPECT_TRUE(captured.Contains("Failed to report slash commands for agent a2 (continuing)"));
}

TEST(ModelReportsTest, ExplicitReviewerModelIsReportedOnlyWhenItStillResolves) {
  // Accepts "opus-4" (with a key), "keyless" (without one), nothing else.
  class Resolver final : public IReviewerModelResolver {
   public:
    std::string_view VendorId() const override { return "claude"; }
    std::string_view PolicyVersion() const override { return "claude-reviewer-model-v1"; }
    ReviewerModelResolution Resolve(std::string_view model) const override {
      if (model == "opus-4") return {.disposition = "accept", .launch_model = "opus-4", .equivalence_key = "k/opus"};
      if (model == "keyless") return {.disposition = "accept", .launch_model = "keyless"};
      return {.disposition = "unavailable"};
    }
  };
  const auto resolver = std::make_shared<const Resolver>();
  ExplicitReviewerModelLaunch launch;
  launch.launch_attempt_id = "la-1";
  launch.launch_model = "opus-4";
  // The model is resolved anew from the launch, and the policy version and equivalence key come
  // from the resolver, not from the launch.
  EXPECT_EQ(BuildExplicitReviewerModelReport("a1", "claude", launch, resolver),
            (ExplicitReviewerModelResolvedV1{.agent_id = "a1",
                                             .launch_attempt_id = "la-1",
                                             .vendor = "claude",
                                             .resolved_model = "opus-4",
                                             .policy_version = "claude-reviewer-model-v1",
                                             .equivalence_key = "k/opus"}));
  testing_support::CapturedLog captured;
  asio::io_context io;
  auto sink = MakeShared<ModelReportSinkFake>();
  ReportExplicitReviewerModel(io.get_executor(), sink, "a1", "claude", launch, resolver, Logger("test"));
  ReportExplicitReviewerModel(io.get_executor(), sink, "a2", "claude", launch, nullptr, Logger("test"));
  // `launch` changes while earlier reports may still be waiting on the undrained context. The log
  // line for a3 must name "gone" although the model is "keyless" by then, so each call has to take
  // its values before it returns.
  launch.launch_model = "gone";
  ReportExplicitReviewerModel(io.get_executor(), sink, "a3", "claude", launch, resolver, Logger("test"));
  launch.launch_model = "keyless";
  ReportExplicitReviewerModel(io.get_executor(), sink, "a4", "claude", launch, resolver, Logger("test"));
  Drain(io);
  // Being accepted is not enough: a4 resolves but has no equivalence key, so it is dropped like
  // a2, which has no resolver, and a3, whose model is unavailable. Each drop leaves its own log
  // line.
  EXPECT_EQ(sink->sent, std::vector<std::string>{"explicit:a1"});
  EXPECT_TRUE(captured.Contains("report for agent a2 (vendor claude, launch model opus-4) — no resolver"));
  EXPECT_TRUE(captured.Contains("report for agent a3 (vendor claude, launch model gone)"));
  EXPECT_TRUE(captured.Contains("report for agent a4 (vendor claude, launch model keyless)"));
}

}  // namespace
}  // namespace drav
