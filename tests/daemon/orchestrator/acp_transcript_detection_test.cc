#include "daemon/orchestrator/acp_transcript_detection.h"

#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/async/event.h"
#include "core/async/spawn.h"
#include "core/config/profile_resolution.h"
#include "tests/core/async/await_in_test.h"
#include "tests/daemon/orchestrator/piece_runtime_fake.h"
#include "tests/support/captured_log.h"
#include "tests/support/git_sandbox.h"
#include "tests/support/launch_null_parts.h"
#include "tests/support/manual_clock.h"

namespace drav {
namespace {

namespace asio = boost::asio;
using testing_support::AwaitInTest;

class AcpSourceFake final : public IAcpTranscriptSource {
 public:
  std::optional<std::string> AcpSessionId() const override { return "acp-1"; }
  std::optional<std::string> Cwd() const override { return "/work/repo"; }
  std::optional<std::string> ResolvedModel() const override { return "model-x"; }
  bool Reopened() const override { return false; }
  asio::awaitable<std::optional<AcpEventEnvelope>> ReadEnvelopeAsync(CancelToken) override { co_return std::nullopt; }
  void ServerBindSettled(bool bound) override { settled.push_back(bound); }
  std::vector<bool> settled;
};

class AcpHubFake final : public IAcpTranscriptHub {
 public:
  void RegisterBinding(const std::string& id, AcpBindInfo info) override {
    calls.push_back("register:" + id);
    if (on_register) on_register();
    bindings[id] = std::move(info);
  }
  void RemoveBinding(const std::string& id) override {
    calls.push_back("remove:" + id);
    bindings.erase(id);
  }
  asio::awaitable<Result<AcpLaunchConfirmOutcome>> ConfirmSessionLaunchAsync(std::string, std::string, int64_t token,
                                                                            CancelToken) override {
    ++confirms;
    tokens.push_back(token);
    Result<AcpLaunchConfirmOutcome> next = answers.front();
    if (answers.size() > 1) answers.pop_front();
    co_return next;
  }
  std::function<void()> on_register;
  std::vector<std::string> calls;
  std::map<std::string, AcpBindInfo> bindings;
  std::deque<Result<AcpLaunchConfirmOutcome>> answers;
  int confirms = 0;
  std::vector<int64_t> tokens;
};

// Runs until released (or cancelled).
class ForwarderFake final : public IAcpTranscriptForwarder {
 public:
  explicit ForwarderFake(asio::any_io_executor executor) : release(std::move(executor)) {}
  asio::awaitable<Result<void>> RunAsync(CancelToken cancel) override {
    if (!co_await release.Wait(cancel)) co_return Error::Cancelled();
    if (fail) co_return Error::Make("rejected", "server rejected the batch");
    co_return Result<void>();
  }
  Event release;
  bool fail = false;
};

// Hands out the rig's one forwarder and keeps each setup it was asked for.
class ForwarderFactoryFake final : public IAcpForwarderFactory {
 public:
  explicit ForwarderFactoryFake(Shared<ForwarderFake> forwarder) : forwarder_(std::move(forwarder)) {}
  Shared<IAcpTranscriptForwarder> Make(AcpForwarderSetup setup) override {
    setups.push_back(std::move(setup));
    return forwarder_;
  }
  std::vector<AcpForwarderSetup> setups;

 private:
  Shared<ForwarderFake> forwarder_;
};

class PresenceFake final : public IAgentPresence {
 public:
  bool InTable() const override { return in_table; }
  bool in_table = true;
};

struct AcpRig {
  // Outlives the loop, whose pending waits refer to it.
  testing_support::FakeTime clock;
  asio::io_context io;
  Shared<AcpHubFake> hub = MakeShared<AcpHubFake>();
  Shared<AcpSourceFake> source = MakeShared<AcpSourceFake>();
  Shared<ForwarderFake> forwarder = MakeShared<ForwarderFake>(io.get_executor());
  Shared<ForwarderFactoryFake> forwarders = MakeShared<ForwarderFactoryFake>(forwarder);
  std::vector<AcpForwarderSetup>& setups = forwarders->setups;
  AgentAcpTranscript transcript;
  Shared<PresenceFake> presence = MakeShared<PresenceFake>();
  bool& in_table = presence->in_table;

  AcpTranscriptContext Context() {
    return {.executor = io.get_executor(),
            .clock = clock,
            .hub = hub,
            .forwarders = forwarders,
            .repository = MakeShared<NoRepositoryFacts>(),
            .logger = Logger("test")};
  }
  AcpBindAgent Agent() { return {.id = "a1", .transcript = transcript, .presence = presence}; }
  void Run() {
    io.restart();
    io.poll();
  }
};

TEST(AcpTranscriptDetectionTest, ABindStartsTheForwarderOnlyForALiveAgent) {
  {
    AcpRig rig;
    testing_support::CapturedLog captured;
    rig.in_table = false;
    StartForwarderAfterBind(rig.Context(), rig.Agent(), rig.source, "pi", -1);
    EXPECT_EQ(rig.hub->calls, std::vector<std::string>{});
    EXPECT_TRUE(captured.Contains("resolved after the agent had already finalized"));
    EXPECT_EQ(rig.transcript.Binding(), TranscriptBinding::kUnknown);
  }
  {
    AcpRig rig;
    testing_support::CapturedLog captured;
    rig.hub->on_register = [&] { rig.in_table = false; };  // finalised during the registration
    StartForwarderAfterBind(rig.Context(), rig.Agent(), rig.source, "pi", -1);
    EXPECT_EQ(rig.hub->calls, (std::vector<std::string>{"register:a1", "remove:a1"}));
    EXPECT_TRUE(rig.hub->bindings.empty());
    EXPECT_TRUE(rig.setups.empty());
    EXPECT_TRUE(captured.Contains("aborting setup without registering a binding"));
  }
  {
    AcpRig rig;
    rig.transcript.Cancel().Cancel();
    StartForwarderAfterBind(rig.Context(), rig.Agent(), rig.source, "pi", -1);
    EXPECT_TRUE(rig.hub->calls.empty()) << "a cancelled ACP source means the agent ended";
  }
}

TEST(AcpTranscriptDetectionTest, ANewSessionStartsWithOneSessionStartedEnvelopeAResumedOneContinues) {
  for (const int64_t resume : {int64_t{-1}, int64_t{0}, int64_t{41}}) {
    AcpRig rig;
    StartForwarderAfterBind(rig.Context(), rig.Agent(), rig.source, "pi", resume);
    EXPECT_EQ(rig.hub->bindings.at("a1"), (AcpBindInfo{"pi", "acp-1", "/work/repo", "model-x", std::nullopt}));
    ASSERT_EQ(rig.setups.size(), 1u);
    EXPECT_EQ(rig.setups[0].initial_envelope.has_value(), resume < 0) << resume;
    if (rig.setups[0].initial_envelope) EXPECT_EQ(rig.setups[0].initial_envelope->kind, "session_started");
    EXPECT_EQ(rig.setups[0].resume_from_sequence, resume < 0 ? -1 : resume);
    EXPECT_EQ(rig.source->settled, std::vector<bool>{true});
    EXPECT_EQ(rig.transcript.Binding(), TranscriptBinding::kBound);
    std::optional<AcpForwarderHandle> handle = rig.transcript.Forwarder();
    ASSERT_TRUE(handle);
    rig.Run();
    EXPECT_FALSE(handle->run_task.IsDone());
    rig.forwarder->fail = true;
    rig.forwarder->release.Set();
    testing_support::CapturedLog captured;
    rig.Run();
    EXPECT_TRUE(handle->run_task.IsDone()) << "a failing forwarder ends its task normally";
    EXPECT_FALSE(handle->run_task.IsFaulted());
    EXPECT_TRUE(captured.Contains("ACP transcript forwarder faulted for agent a1"));
  }
  AcpRig unbound;
  SettleUnboundTranscript(unbound.transcript, *unbound.source);
  EXPECT_EQ(unbound.transcript.Binding(), TranscriptBinding::kUnbound);
  EXPECT_EQ(unbound.source->settled, std::vector<bool>{false});
}

TEST(AcpTranscriptDetectionTest, ConfirmLoopRetriesFailuresAndStopsOnAnyAnswer) {
  struct Case {
    std::string what;
    std::vector<Result<AcpLaunchConfirmOutcome>> answers;
    int confirms;
    size_t waits;
    bool stopped_message;
  };
  const std::vector<Case> cases = {
      {"confirmed", {AcpLaunchConfirmOutcome::kConfirmed}, 1, 0, false},
      {"already confirmed ends silently", {AcpLaunchConfirmOutcome::kAlreadyConfirmed}, 1, 0, false},
      {"not found", {AcpLaunchConfirmOutcome::kNotFound}, 1, 0, true},
      {"superseded", {AcpLaunchConfirmOutcome::kSuperseded}, 1, 0, true},
      {"two failures, then confirmed",
       {Error::Make("hub_down", "x"), Error::Make("hub_down", "y"), AcpLaunchConfirmOutcome::kConfirmed}, 3, 2,
       false},
  };
  for (const Case& c : cases) {
    AcpRig rig;
    testing_support::CapturedLog captured;
    rig.hub->answers.assign(c.answers.begin(), c.answers.end());
    AwaitInTest(rig.io, [&]() -> asio::awaitable<bool> {
      co_await ConfirmSessionLaunchLoopAsync(rig.Context(), "a1", "s1", 77, {});
      co_return true;
    }());
    EXPECT_EQ(rig.hub->confirms, c.confirms) << c.what;
    EXPECT_EQ(rig.hub->tokens, std::vector<int64_t>(c.confirms, 77)) << "the claim's ownership token: " << c.what;
    EXPECT_EQ(rig.clock.waits, std::vector<std::chrono::milliseconds>(c.waits, std::chrono::seconds(5))) << c.what;
    EXPECT_EQ(captured.Contains("stopped without confirming (outcome " +
                                std::string(c.what == "superseded" ? "Superseded" : "NotFound") + ")"),
              c.stopped_message)
        << c.what;
  }
  AcpRig cancelled;
  CancelSource cancel;
  cancel.Cancel();
  cancelled.hub->answers = {Error::Make("hub_down", "x")};
  AwaitInTest(cancelled.io, [&]() -> asio::awaitable<bool> {
    co_await ConfirmSessionLaunchLoopAsync(cancelled.Context(), "a1", "s1", 77, cancel.Token());
    co_return true;
  }());
  EXPECT_EQ(cancelled.hub->confirms, 0);
}

TEST(AcpTranscriptDetectionTest, FinalDrainGivesTheForwarderFiveSecondsThenCancelsIt) {
  for (const bool finishes_on_dispose : {true, false}) {
    testing_support::ManualClock clock;  // outlives the rig's loop
    AcpRig rig;
    AcpTranscriptContext context = rig.Context();
    context.clock = clock;
    testing_support::CapturedLog captured;
    StartForwarderAfterBind(context, rig.Agent(), rig.source, "pi", -1);
    auto runtime = std::make_shared<testing_support::PieceRuntimeFake>();
    runtime->on_dispose = [&] {
      if (finishes_on_dispose) rig.forwarder->release.Set();
    };
    bool drained = false;
    // Named: the coroutine refers to the closure, which must outlive it.
    auto drain = [&]() -> asio::awaitable<void> {
      co_await FinalDrainAcpTranscriptAsync(clock, Logger("test"), "a1", runtime, *rig.transcript.Forwarder(),
                                            &rig.transcript);
      drained = true;
    };
    Spawn(rig.io.get_executor(), "drain", drain());
    rig.Run();
    if (!finishes_on_dispose) {
      EXPECT_FALSE(drained);
      clock.Advance(std::chrono::milliseconds(4'999));
      rig.Run();
      EXPECT_FALSE(drained) << "the budget is 5 s";
      clock.Advance(std::chrono::milliseconds(1));
      rig.Run();
    }
    EXPECT_TRUE(drained);
    EXPECT_EQ(runtime->actions, std::vector<std::string>{"dispose"});
    EXPECT_EQ(rig.transcript.Cancel().Token().IsCancelled(), !finishes_on_dispose);
    EXPECT_EQ(captured.Contains("exceeded its 5s budget"), !finishes_on_dispose);
    EXPECT_TRUE(rig.transcript.Forwarder()->run_task.IsDone()) << "the cancel ends the forwarder";
  }
}

TEST(AcpTranscriptDetectionTest, EnvelopeLaunchFailureAndRefusedFirstTurn) {
  asio::io_context io;
  testing_support::CapturedLog captured;
  std::vector<std::string> steps;
  class Steps final : public IEnvelopeLaunchFailure {
   public:
    Steps(bool in_table, std::vector<std::string>& steps) : in_table_(in_table), steps_(steps) {}
    bool InTable() const override { return in_table_; }
    void SetFailed() override { steps_.push_back("failed"); }
    asio::awaitable<void> CleanupAsync() override {
      steps_.push_back("cleanup");
      co_return;
    }
    asio::awaitable<void> ReportLaunchFailedAsync(std::string reason) override {
      steps_.push_back("launch_failed:" + reason);
      co_return;
    }

   private:
    bool in_table_;
    std::vector<std::string>& steps_;
  };
  auto failure = [&](bool in_table) { return MakeShared<Steps>(in_table, steps); };
  AwaitInTest(io, [&]() -> asio::awaitable<bool> {
    co_await FailEnvelopeSourcedLaunchAsync("a1", "acp_bind_failed", failure(false), Logger("test"));
    co_return true;
  }());
  EXPECT_TRUE(steps.empty()) << "an agent that left the table is left alone";
  AwaitInTest(io, [&]() -> asio::awaitable<bool> {
    co_await FailEnvelopeSourcedLaunchAsync("a1", "acp_bind_failed", failure(true), Logger("test"));
    co_return true;
  }());
  EXPECT_EQ(steps, (std::vector<std::string>{"failed", "cleanup", "launch_failed:acp_bind_failed"}));

  auto runtime = MakeShared<testing_support::PieceRuntimeFake>();
  runtime->fail_first_turn = true;
  AwaitInTest(io, [&]() -> asio::awaitable<bool> {
    co_await BeginRefusedFirstTurnAsync(runtime, "a2", {}, Logger("test"));
    co_return true;
  }());
  EXPECT_EQ(runtime->actions, std::vector<std::string>{"first_turn"});
  EXPECT_TRUE(captured.Contains(
      "Error starting the first turn of an agent whose registration was refused for agent a2"));
}

TEST(AcpTranscriptDetectionTest, DetectionPicksTheLocatorAndNeverLinksAnotherSession) {
  std::vector<std::string> asked;
  class Finder final : public ISessionTranscriptFinder {
   public:
    explicit Finder(std::vector<std::string>& asked) : asked_(asked) {}
    std::optional<FoundTranscript> FindSession(const std::string& dir, const std::string& id) override {
      asked_.push_back("session:" + dir + ":" + id);
      return FoundTranscript{id, dir + "/" + id + ".jsonl"};
    }
    std::optional<FoundTranscript> FindWinner(const std::string& dir, const std::string& cwd,
                                              std::chrono::system_clock::time_point) override {
      asked_.push_back("winner:" + dir + ":" + cwd);
      return FoundTranscript{"11111111-1111-1111-1111-111111111111", dir + "/w"};
    }

   private:
    std::vector<std::string>& asked_;
  };
  auto finder = MakeShared<Finder>(asked);
  // Muse's locator is asked with the agent; it finds nothing here.
  class MuseTranscripts final : public IMuseTranscripts {
   public:
    explicit MuseTranscripts(std::vector<std::string>& asked) : asked_(asked) {}
    std::optional<TranscriptLocator> LocatorFor(const DetectionAgent& agent) override {
      class Nothing final : public ITranscriptLocator {
       public:
        std::optional<FoundTranscript> Locate() override { return std::nullopt; }
      };
      asked_.push_back("muse:" + agent.id);
      return std::make_shared<Nothing>();
    }

   private:
    std::vector<std::string>& asked_;
  };
  const DetectionLocators locators{.claude = finder, .codex = finder, .muse = MakeShared<MuseTranscripts>(asked)};
  class Runner final : public IDiscoveryRunner {
   public:
    explicit Runner(asio::io_context& io) : io_(io) {}
    Completion<Done> Run(TranscriptLocator locator) override {
      ++runs;
      locator->Locate();
      return Completion<Done>(io_.get_executor());
    }
    int runs = 0;

   private:
    asio::io_context& io_;
  };
  struct Case {
    std::string what;
    std::string vendor;
    WorkLocation work;
    std::optional<std::string> session;
    std::optional<std::string> vendor_session;
    std::vector<std::string> asked;
  };
  const std::vector<Case> cases = {
      {"claude in place without a session id is not detected",
       "claude",
       WorkLocation::kBorrowedCwd,
       std::nullopt,
       std::nullopt,
       {}},
      {"claude in its own worktree takes the newest since its start",
       "Claude",
       WorkLocation::kOwnedWorktree,
       std::nullopt,
       std::nullopt,
       {"winner:/t:/cwd"}},
      {"a known vendor session wins", "claude", WorkLocation::kBorrowedCwd, "s", "v", {"session:/t:v"}},
      {"codex always gets a locator",
       "codex",
       WorkLocation::kBorrowedCwd,
       std::nullopt,
       std::nullopt,
       {"winner:/t:/cwd"}},
      {"another vendor detects nothing", "gemini", WorkLocation::kOwnedWorktree, std::nullopt, std::nullopt, {}},
      {"muse asks its own locator", "MUSE", WorkLocation::kOwnedWorktree, std::nullopt, std::nullopt, {"muse:a1"}},
  };
  for (const Case& c : cases) {
    asio::io_context io;
    asked.clear();
    testing_support::CapturedLog captured;
    const DetectionAgent agent{.id = "a1", .session_id = c.session, .vendor_session = c.vendor_session,
                               .work = c.work, .cwd = "/cwd", .transcript_directory = "/t"};
    Runner run(io);
    Completion<Done> task =
        DetectSessionIdAsync(io.get_executor(), agent, c.vendor, std::chrono::system_clock::time_point{}, locators,
                             run, Logger("test"));
    EXPECT_EQ(asked, c.asked) << c.what;
    EXPECT_EQ(run.runs, c.asked.empty() ? 0 : 1) << c.what;
    EXPECT_EQ(task.IsDone(), c.asked.empty()) << c.what;
    EXPECT_EQ(captured.Contains("runs in place with no known session id"),
              c.what == "claude in place without a session id is not detected")
        << c.what;
  }

  testing_support::CapturedLog captured;
  std::set<std::string> reported;
  const std::optional<std::string> own = "{6F9619FF-8B86-D011-B42D-00C04FC964FF}";
  const FoundTranscript mine{"6f9619ff-8b86-d011-b42d-00c04fc964ff", "/p/mine.jsonl"};
  const FoundTranscript foreign{"11111111-1111-1111-1111-111111111111", "/p/other.jsonl"};
  EXPECT_EQ(OwnTranscript("a1", own, mine, reported, Logger("test")), mine) << "another notation of its own id";
  EXPECT_EQ(OwnTranscript("a1", own, foreign, reported, Logger("test")), std::nullopt);
  EXPECT_EQ(OwnTranscript("a1", own, foreign, reported, Logger("test")), std::nullopt);
  EXPECT_EQ(OwnTranscript("a1", std::nullopt, foreign, reported, Logger("test")), foreign) << "no own id yet";
  size_t warnings = 0;
  for (const std::string& text : captured.Texts()) warnings += text.find("not linking it") != std::string::npos;
  EXPECT_EQ(warnings, 1u) << "reported once per path";
}

TEST(AcpTranscriptDetectionTest, DiscoveredClaudeTranscriptGoesToTheRecorder) {
  class Observer final : public ITranscriptObserver {
   public:
    void ObserveTranscript(RecordedSource source) override { seen.push_back(std::move(source)); }
    std::vector<RecordedSource> seen;
  } observer;
  FollowDiscoveredTranscript(&observer, "a1", "CLAUDE", "/cwd", "{6F9619FF-8B86-D011-B42D-00C04FC964FF}", "/p/x.jsonl");
  FollowDiscoveredTranscript(&observer, "a2", "codex", "/cwd", "s", "/p/y.jsonl");
  FollowDiscoveredTranscript(&observer, "a3", "claude", "/cwd", "  ", "/p/z.jsonl");
  FollowDiscoveredTranscript(nullptr, "a4", "claude", "/cwd", "s", "/p/z.jsonl");
  ASSERT_EQ(observer.seen.size(), 1u);
  EXPECT_EQ(observer.seen[0], (RecordedSource{.agent_id = "a1", .session_id = "6f9619ff-8b86-d011-b42d-00c04fc964ff",
                                              .subagent_id = std::nullopt, .transcript_path = "/p/x.jsonl",
                                              .vendor = "claude", .cwd = "/cwd", .process = std::nullopt,
                                              .skip_title = false, .drained = false}));
}

TEST(AcpTranscriptDetectionTest, OriginRemoteComesFromARealGit) {
  testing_support::GitSandbox git;
  const auto with_origin = git.InitRepo("with");
  git.Git(with_origin, {"remote", "add", "origin", "git@github.com:Acme/Widgets.git"});
  const auto without_origin = git.InitRepo("without");
  asio::io_context io;
  ProcessRunner runner;
  testing_support::ManualClock clock;
  GitRunner git_runner(runner, clock);
  const std::optional<std::string> normalized = RemoteMatcher::NormalizeRemoteUrl("git@github.com:Acme/Widgets.git");
  ASSERT_TRUE(normalized);
  EXPECT_EQ(*AwaitInTest(io, GetOriginRemoteAsync(git_runner, with_origin.string(), {})), normalized);
  EXPECT_EQ(*AwaitInTest(io, GetOriginRemoteAsync(git_runner, without_origin.string(), {})), std::nullopt);
  EXPECT_EQ(*AwaitInTest(io, GetOriginRemoteAsync(git_runner, (git.root() / "missing").string(), {})),
            std::nullopt);
}

}  // namespace
}  // namespace drav
