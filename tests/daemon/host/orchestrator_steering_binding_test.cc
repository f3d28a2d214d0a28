// The steering commands through a real hub connection: the loopback server
// invokes them, the orchestrator handles them, and its answers reach the
// server as hub invocations.

#include "daemon/host/orchestrator_steering_binding.h"

#include <unistd.h>

#include <filesystem>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "daemon/host/local_source_answers.h"
#include "daemon/host/orchestrator_hub_adapter.h"
#include "daemon/host/terminal_mirror_hub.h"
#include "daemon/hub/repo_matcher.h"
#include "daemon/orchestrator/agent_activity_clock.h"
#include "daemon/orchestrator/launch/output_pump.h"
#include "daemon/orchestrator/owner/agent_orchestrator.h"
#include "daemon/runtimes/cloud_terminal_sink.h"
#include "tests/daemon/hub/hub_test_fixture.h"
#include "tests/daemon/orchestrator/orchestrator_test_support.h"
#include "tests/support/activity_observer_double.h"
#include "tests/support/attached_report_hub_double.h"
#include "tests/support/git_sandbox.h"
#include "tests/support/launch_null_parts.h"

namespace drav {
namespace {

namespace asio = boost::asio;
using testing_support::kHubTestDeadline;

// Records what reaches it; it ends when asked to stop.
class BindingTestRuntime : public orchestrator_testing::ExitedRuntime {
 public:
  bool HasExited() const override { return exited; }
  std::string RuntimeTransport() const override { return transport; }
  boost::asio::awaitable<Result<void>> SendUserInputAsync(std::string text) override {
    typed.push_back(std::move(text));
    co_return Result<void>();
  }
  boost::asio::awaitable<Result<void>> SendRawInputAsync(std::string bytes) override {
    raw.push_back(std::move(bytes));
    co_return Result<void>();
  }
  void Resize(uint16_t cols, uint16_t rows) override { sizes.emplace_back(cols, rows); }
  boost::asio::awaitable<void> RequestGracefulStopAsync() override {
    exited = true;
    co_return;
  }

  // Set by RequestGracefulStopAsync and read by HasExited, so the runtime counts as running until
  // a stop is asked for.
  bool exited = false;
  // ReviewerLimitsComeFromTheConfiguration replaces this before it builds the reviewer around the
  // runtime; the other tests keep the default.
  std::string transport = "pty";
  // This vector and the two below grow as commands arrive, so tests read them inside loop_.Do, on
  // the loop whose executor the orchestrator and the agent were given.
  std::vector<std::string> typed;
  std::vector<std::string> raw;
  std::vector<std::pair<uint16_t, uint16_t>> sizes;
};

class OrchestratorSteeringBindingTest : public testing_support::HubConnectionTest {
 protected:
  // The order matters: the configuration is changed first, then the orchestrator is built from it,
  // the handlers are bound and agent a1 is published, and the connection is made last. A test's
  // first command therefore finds both a handler and an agent.
  void SetUp() override {
    HubConnectionTest::SetUp();
    // The process id keeps test processes that run at the same time apart. Tests within one
    // process share the path, so TearDown has to remove it.
    root_ = std::filesystem::temp_directory_path() / ("drav-binding-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root_);
    // Limits far from the defaults, so that the tests see them arrive.
    config_.reviewers.reviewer_idle_timeout = std::chrono::seconds(60);
    // Comes back as the 7 second person_deadline in ReviewerLimitsComeFromTheConfiguration.
    config_.vendors.codex_approval_timeout_seconds = 7;
    MakeConnection(server_.base_url() + "/");
    loop_.Do([&] {
      // The orchestrator's answers and sizes go over the connection.
      hub_ = std::make_shared<OrchestratorHubAdapter>(connection_, end_reasons_);
      // With the manual clock, time moves for the orchestrator only when a test calls Advance.
      AgentOrchestratorOptions options{.clock = manual_clock_, .notifier = notifier_, .recorder = no_recorder_};
      options.defer_processor_publication = true;
      // The settings are taken from config_ at this point, so the limits have to be set above; a
      // change made after this line could be missed.
      options.steering = SteeringSettingsOf(config_);
      // The mirrors and the output pump get the same fanouts. That is how a mirror which a test
      // sets through output_pump_ is found when the orchestrator handles a resize.
      Shared<AgentTerminalFanouts> fanouts = MakeShared<AgentTerminalFanouts>();
      Shared<OutputPumpMirrors> mirrors = MakeShared<OutputPumpMirrors>(
          loop_.executor(), fanouts, MakeShared<TerminalMirrorHubAdapter>(connection_), CancelToken{}, manual_clock_);
      AgentOrchestratorParts parts = orchestrator_testing::NullParts(loop_.executor(), *hub_, manual_clock_);
      // Replaces the null part before the parts are moved into the orchestrator; after the move
      // `parts` must not be used again.
      parts.terminal_mirrors = mirrors;
      orchestrator_ = std::make_shared<AgentOrchestrator>(loop_.executor(), *hub_, std::move(options), std::move(parts),
                                                          Logger("orchestrator"));
      // The pump is built from the orchestrator's own parts, so the orchestrator has to exist
      // first.
      output_pump_ = std::make_shared<AgentOutputPump>(orchestrator_->PumpParts(), fanouts,
                                                       testing_support::UnwatchedOutput(), Logger("pump"));
      repo_matcher_ = std::make_shared<RepoMatcher>(config_, manual_clock_, Logger("repos"), git_, RepoMatcher::Options{});
      BindOrchestratorSteering(connection_, orchestrator_);
      answerers_ = testing_support::TestRequestAnswerers(
          MakeShared<LocalSourceAnswers>(config_, repo_matcher_, RuntimeFactoryList{}, orchestrator_->ShutdownToken()));
      const Shared<BindingTestRuntime> runtime = MakeShared<BindingTestRuntime>();
      // The agent and the fixture hold the same runtime, so what a command does to the agent can
      // be read through runtime_.
      runtime_ = runtime;
      agent_ = std::make_shared<AgentInstance>(loop_.executor(), AgentInstance::Launch{.id = "a1"}, runtime);
      // Commands name their agent by id and are looked up in this table. An id that was not
      // published, such as "ghost", is answered with unknown_agent.
      orchestrator_->Table().Publish(agent_);
      orchestrator_->Table().SetStatus(*agent_, agent_status::kRunning);
    });
    ConnectMade();
  }
  // Disposal is awaited while everything the orchestrator works with still exists. Only then are
  // the references dropped, on the loop rather than on the test's thread, and the base fixture is
  // torn down after that.
  void TearDown() override {
    loop_.Run([&]() -> asio::awaitable<void> { co_await orchestrator_->DisposeAsync(); });
    loop_.Do([&] {
      output_pump_.reset();
      repo_matcher_.reset();
      agent_.reset();
      orchestrator_.reset();
      runtime_.reset();
    });
    HubConnectionTest::TearDown();
    std::filesystem::remove_all(root_);
  }

  // The arguments of the first invocation of `target` whose first argument
  // is `first`.
  std::optional<std::vector<std::string>> Invocation(const std::string& target, const std::string& first) {
    // Stays empty when no matching invocation arrives before the deadline, so callers check it
    // before they read it.
    std::optional<std::vector<std::string>> found;
    server_.WaitFor(
        [&](const test_server::ServerRecords& records) {
          for (const auto& received : records.messages) {
            // Arguments are compared as JSON text: a string argument keeps its quotes, so agent a2
            // is searched for as "\"a2\"". The empty check has to come before arguments[0] is
            // read.
            if (received.message.target == target && !received.message.arguments.empty() &&
                received.message.arguments[0] == first) {
              found = received.message.arguments;
              return true;
            }
          }
          return false;
        },
        kHubTestDeadline);
    return found;
  }

  std::filesystem::path root_;
  // No table: every agent ended as "agent_exited".
  OrchestratorEndReasons end_reasons_{std::weak_ptr<const AgentTable>()};
  std::shared_ptr<OrchestratorHubAdapter> hub_;
  DaemonStatusNotifier notifier_;
  NoAgentRecorder no_recorder_;
  // The completion of the server's invocation `id`, when one came.
  std::optional<signalr::HubMessage> CompletionOf(const std::string& id) {
    return test_server::WaitForCompletion(server_, id, kHubTestDeadline);
  }

  std::shared_ptr<AgentOrchestrator> orchestrator_;
  std::shared_ptr<AgentOutputPump> output_pump_;
  ProcessRunner process_runner_;
  // Its initializer uses process_runner_, and members are built in declaration order, so it has to
  // stay below that member.
  GitRunner git_{process_runner_, manual_clock_};
  std::shared_ptr<RepoMatcher> repo_matcher_;
  std::shared_ptr<BindingTestRuntime> runtime_;
  std::shared_ptr<AgentInstance> agent_;
};

TEST_F(OrchestratorSteeringBindingTest, ServerCommandsReachTheAgentAndAreAnswered) {
  // The ids carry their JSON quotes, so the same string can be spliced into a request and compared
  // with an argument that comes back.
  const std::string taken = "\"5e000000-0000-0000-0000-000000000001\"";
  const std::string unknown = "\"5e000000-0000-0000-0000-000000000002\"";
  const std::string compaction = "\"5e000000-0000-0000-0000-000000000003\"";
  server_.InvokeClient("SendInput", {R"({"agent_id":"a1","text":"hello","dispatch_id":)" + taken + "}"});
  // No agent "ghost" is in the table, so this input must be rejected and must not show up in the
  // runtime's typed text.
  server_.InvokeClient("SendInput", {R"({"agent_id":"ghost","text":"hello","dispatch_id":)" + unknown + "}"});
  server_.InvokeClient("CompactAgent", {R"({"agent_id":"a1","dispatch_id":)" + compaction + "}"});
  // Reuses the dispatch id of the first SendInput and is still expected to reach the runtime. The
  // data is sent as Base64 and arrives decoded.
  server_.InvokeClient("SendRawInput", {R"({"agent_id":"a1","data":"G1tB","dispatch_id":)" + taken + "}"});
  server_.InvokeClient("ResizeTerminalAggregate", {R"({"agent_id":"a1","cols":90,"rows":30})"});

  // The acknowledgement's first argument is a whole object, compared as text, so the order of its
  // keys is part of the expectation. A rejection has the bare dispatch id there instead.
  const auto acked = Invocation("SendInputAcked", R"({"dispatch_id":)" + taken + R"(,"agent_id":"a1"})");
  EXPECT_TRUE(acked);
  const auto rejected = Invocation("SendInputRejected", unknown);
  ASSERT_TRUE(rejected);
  EXPECT_EQ(*rejected, (std::vector<std::string>{unknown, "\"ghost\"", "\"unknown_agent\""}));
  const auto refused = Invocation("SendInputRejected", compaction);
  ASSERT_TRUE(refused);
  // Argument 2 is the reason, after the dispatch id and the agent id, as the full list checked
  // above shows.
  EXPECT_EQ(refused->at(2), "\"compaction_unsupported\"");

  // The test waits for no server message about the raw input or the resize, so it polls the
  // runtime until both have arrived. Checking at once could run ahead of the handlers.
  ASSERT_TRUE(testing_support::WaitUntil([&] {
    bool done = false;
    loop_.Do([&] { done = runtime_->raw.size() == 1 && runtime_->sizes.size() == 1; });
    return done;
  }));
  loop_.Do([&] {
    EXPECT_EQ(runtime_->typed, std::vector<std::string>{"hello"});
    // The hex escape ends at '[', which is no hex digit, so three bytes are expected: 0x1b, '['
    // and 'A'.
    EXPECT_EQ(runtime_->raw, std::vector<std::string>{"\x1b[A"});
    EXPECT_EQ(runtime_->sizes, (std::vector<std::pair<uint16_t, uint16_t>>{{90, 30}}));
  });
}

TEST_F(OrchestratorSteeringBindingTest, BorrowProbesAreAnsweredFromTheConfiguration) {
  // SetUp creates root_ but nothing creates this entry below it, which is what leads to the
  // path_absent answer.
  const std::string absent = (root_ / "absent").string();
  // The argument must be JSON, so the path is quoted by hand. That works as long as the temporary
  // directory's path has no character that JSON must escape.
  const std::string id = server_.InvokeClient("ProbeBorrowSource", {"\"" + absent + "\""}, /*expect_result=*/true);
  const std::optional<signalr::HubMessage> completion = CompletionOf(id);
  ASSERT_TRUE(completion && completion->result);
  const boost::json::value answer = boost::json::parse(*completion->result);
  EXPECT_EQ(answer.at("can_borrow"), false);
  EXPECT_EQ(answer.at("reason"), "path_absent");
}

// The server's search for local checkouts of a remote is answered with
// the matching repositories among its candidates, found with the real git.
TEST_F(OrchestratorSteeringBindingTest, CheckoutsOfARemoteAreFound) {
  testing_support::GitSandbox sandbox;
  const std::filesystem::path widgets = sandbox.InitRepo("widgets");
  // The remote is written in SSH form and with capitals, while the request asks for acme/widgets.
  // The match therefore has to see through both the URL form and the letter case.
  sandbox.Git(widgets, {"remote", "add", "origin", "git@github.com:Acme/Widgets.git"});
  const std::filesystem::path other = sandbox.InitRepo("other");
  sandbox.Git(other, {"remote", "add", "origin", "https://github.com/acme/gadgets.git"});
  // The repository that does not match is listed first, so an answer that merely took the first
  // candidate would fail.
  boost::json::object request{{"owner", "acme"},
                              {"repo", "widgets"},
                              {"candidate_paths", boost::json::array{other.string(), widgets.string()}},
                              {"resolve_worktrees", false}};
  const std::string id =
      server_.InvokeClient("FindRepoForRemote", {boost::json::serialize(request)}, /*expect_result=*/true);
  const std::optional<signalr::HubMessage> completion = CompletionOf(id);
  ASSERT_TRUE(completion && completion->result) << "answered with a list, not the empty default";
  EXPECT_EQ(boost::json::parse(*completion->result), (boost::json::array{widgets.string()}));
}

// A resize of an agent with a terminal mirror goes through the mirror, in
// order with its output; without a mirror it is sent to the server.
TEST_F(OrchestratorSteeringBindingTest, ResizesGoThroughTheTerminalMirror) {
  // Shared with the mirror's task, which may end after the test body.
  auto mirrored = std::make_shared<std::vector<CloudTerminalSink::Item>>();
  // Kept outside the closure because the mirror has to be disposed at the end, after the fanout
  // has let go of it.
  std::shared_ptr<CloudTerminalSink> mirror;
  loop_.Do([&] {
    std::shared_ptr<AgentTerminalFanout> fanout = output_pump_->FanoutFor("a1");
    mirror = CloudTerminalSink::Start(
        loop_.executor(), "a1", fanout->OutputLock(), agent_->output_buffer, manual_clock_, Logger("mirror"),
        CloudTerminalSinkOptions{}, CancelToken{},
        [mirrored](CloudTerminalSink& sink, CancelToken cancel) -> asio::awaitable<void> {
          // Collects items until TakeNextAsync yields none, which ends the mirror's task.
          while (std::optional<CloudTerminalSink::Item> item = co_await sink.TakeNextAsync(cancel)) {
            mirrored->push_back(std::move(*item));
          }
        });
    fanout->SetLiveMirror(mirror);
    // The counterpart without a mirror: a2 is published, but no live mirror is set for it.
    auto plain = std::make_shared<AgentInstance>(loop_.executor(),
                                                 AgentInstance::Launch{.id = "a2"}, MakeShared<BindingTestRuntime>());
    orchestrator_->Table().Publish(plain);
  });
  server_.InvokeClient("ResizeTerminalAggregate", {R"({"agent_id":"a1","cols":90,"rows":30})"});
  server_.InvokeClient("ResizeTerminalAggregate", {R"({"agent_id":"a2","cols":70,"rows":20})"});

  // Waiting for a2's answer also gives the earlier a1 command time to be handled. The numbers
  // arrive as JSON text, hence "70" and "20".
  const auto direct = Invocation("SendTerminalDimensions", "\"a2\"");
  ASSERT_TRUE(direct);
  EXPECT_EQ(*direct, (std::vector<std::string>{"\"a2\"", "70", "20"}));
  ASSERT_TRUE(testing_support::WaitUntil([&] {
    bool done = false;
    loop_.Do([&] { done = !mirrored->empty(); });
    return done;
  }));
  loop_.Do([&] {
    EXPECT_EQ(*mirrored, (std::vector<CloudTerminalSink::Item>{CloudTerminalSink::Size{90, 30}}));
    // The mirror is detached before it is disposed, so the fanout does not keep pointing at a
    // mirror that has ended.
    output_pump_->FindFanout("a1")->SetLiveMirror(nullptr);
    orchestrator_->Table().Unpublish("a2");
  });
  loop_.Run([&]() -> asio::awaitable<void> { (void)co_await mirror->DisposeAsync().Wait(); });
  // An absence proves something only once the work is done. Both resizes have been seen to take
  // effect by now, so a direct send for a1 would be expected among these records.
  for (const auto& received : server_.Records().messages) {
    if (received.message.target != "SendTerminalDimensions") continue;
    EXPECT_NE(received.message.arguments.at(0), "\"a1\"") << "the mirror's size is not sent twice";
  }
}

// The configured reviewer limits and Codex approval wait reach the
// orchestrator (as the composition passes them).
TEST_F(OrchestratorSteeringBindingTest, ReviewerLimitsComeFromTheConfiguration) {
  loop_.Do([&] {
    auto runtime = MakeShared<BindingTestRuntime>();
    runtime->transport = "app-server";
    auto reviewer =
        std::make_shared<AgentInstance>(loop_.executor(), AgentInstance::Launch{.id = "rev"}, runtime);
    // The reviewer's fields are filled in before Publish, so the table does not show a
    // half-configured agent.
    reviewer->kind = LaunchKind::kReviewFlow;
    reviewer->approvals_reviewer = "auto_review";
    // Uses the same manual clock as the orchestrator, so the Advance below counts as idle time for
    // this reviewer.
    reviewer->activity_clock = std::make_shared<AgentActivityClock>(manual_clock_, testing_support::UnwatchedActivity());
    orchestrator_->Table().Publish(reviewer);
    orchestrator_->Table().SetStatus(*reviewer, agent_status::kRunning);
  });
  // One second past the configured limit: 61 s is more than 60 s, but would not come near a 2 h
  // limit.
  manual_clock_.Advance(std::chrono::seconds(61));
  loop_.Do([&] {
    const std::vector<ReapCandidate> found = orchestrator_->Reaping().FindReviewersToReap();
    // Exactly one candidate also means that a1, running just as long but not launched as a review,
    // is left alone. A failed ASSERT here leaves only the lambda, not the test.
    ASSERT_EQ(found.size(), 1u) << "idle past the configured 60 s, far below the 2 h default";
    EXPECT_EQ(found[0].reason, "reviewer_idle_expired");
    const std::optional<AttributedAgent> attributed = orchestrator_->Hooks().HandleAttributePermission(
        PermissionAttribution{.agent_id = "rev", .session_id = "aaaaaaaa-aaaa-aaaa-aaaa-aaaaaaaaaaaa", .cwd = {}});
    ASSERT_TRUE(attributed);
    EXPECT_EQ(attributed->person_deadline, std::chrono::seconds(7));
    orchestrator_->Table().Unpublish("rev");
  });
}

}  // namespace
}  // namespace drav
