// Steering running agents through the orchestrator: typed input with its
// ledger and answers, raw input, keys, resizes, compaction, reviewer reap
// claims and the Codex turn probe, over real `cat` children.

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>

#include "core/async/event.h"
#include "daemon/control/local_socket_sink.h"
#include "daemon/hub/sequenced_command_processor.h"
#include "daemon/orchestrator/agent_activity_clock.h"
#include "daemon/orchestrator/local/local_agent_control.h"
#include "daemon/orchestrator/owner/agent_orchestrator.h"
#include "daemon/worktrees/worktree_info.h"
#include "tests/core/async/await_in_test.h"
#include "tests/daemon/orchestrator/orchestrator_test_support.h"
#include "tests/daemon/orchestrator/steering_test_support.h"
#include "tests/daemon/worktrees/worktree_test_support.h"
#include "tests/support/activity_observer_double.h"
#include "tests/support/captured_log.h"
#include "tests/support/local_client_writer_doubles.h"
#include "tests/support/manual_clock.h"
#include "tests/support/scratch_dir_test.h"
#include "tests/support/test_task.h"

namespace drav {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using steering_testing::EchoChildRuntime;

json::Guid SteeringGuid(uint8_t n) {
  json::Guid id;
  id.bytes[0] = 0x5e;
  id.bytes[15] = n;
  return id;
}

struct SteeringAgentSpec {
  EchoChildRuntime::Behaviour behaviour;
  LaunchKind kind = LaunchKind::kDefault;
  bool is_private = false;
  AttachmentPlacement placement = AttachmentPlacement::kDaemonStore;
};

// A runtime that only names its transport, for table entries.
class SteeringTransportRuntime : public orchestrator_testing::ExitedRuntime {
 public:
  explicit SteeringTransportRuntime(std::string transport) : transport_(std::move(transport)) {}
  std::string RuntimeTransport() const override { return transport_; }

 private:
  std::string transport_;
};

// A daemon that stores each agent's fetched attachments under one root.
class AttachmentTraces final : public IAgentTraces {
 public:
  explicit AttachmentTraces(std::string root) : root_(std::move(root)) {}
  std::optional<std::string> AttachmentDirectory(const std::string& agent_id) override { return root_ + "/" + agent_id; }
  void RevokeReviewerToken(const std::string&) override {}
  void WithdrawPrompts(const std::string&) override {}
  bool HasResumeEntry(const std::string&) override { return false; }
  void DeleteResumeEntry(const std::string&) override {}
  boost::asio::awaitable<Result<std::optional<bool>>> RemoveWorktreeAsync(std::shared_ptr<const WorktreeInfo>,
                                                                         std::string) override {
    co_return std::optional<bool>();
  }

 private:
  std::string root_;
};

class OrchestratorSteeringTest : public orchestrator_testing::OrchestratorFixture {
 public:
  void SetUp() override {
    OrchestratorFixture::SetUp();
    UseRecovery("daemon-" + root_.filename().string());
  }

  void TearDown() override {
    for (auto& [id, runtime] : runtimes_) runtime->ReleaseWrite();
    OrchestratorFixture::TearDown();
  }

  bool PumpsEnded() override { return pumps_ == 0; }

  void Start() {
    AgentOrchestratorOptions options = BaseOptions();
    parts_->traces = MakeShared<AttachmentTraces>((root_ / "attachments").string());
    options.steering = settings_;
    parts_ = orchestrator_testing::WithSteeringFns(*parts_, ports_);
    StartOrchestrator(std::move(options));
  }

  std::shared_ptr<AgentInstance> AddAgent(const std::string& id, SteeringAgentSpec spec = {}) {
    std::optional<Shared<EchoChildRuntime>> started = EchoChildRuntime::Start(io_.get_executor(), clock_, spec.behaviour);
    EXPECT_TRUE(started.has_value());
    if (!started) return nullptr;
    const Shared<EchoChildRuntime> runtime = *started;
    runtimes_[id] = runtime;
    HostedRuntimeRoles roles(runtime);
    if (!spec.behaviour.terminal) roles.terminal = nullptr;
    auto agent = std::make_shared<AgentInstance>(
        io_.get_executor(), AgentInstance::Launch{.id = id, .vendor = spec.behaviour.vendor}, roles);
    agent->created_at = clock_.UtcNow();
    agent->kind = spec.kind;
    agent->is_private = spec.is_private;
    agent->placement = spec.placement;
    agent->activity_clock = std::make_shared<AgentActivityClock>(clock_, testing_support::UnwatchedActivity());
    orchestrator_->Table().Publish(agent);
    orchestrator_->Table().SetStatus(*agent, agent_status::kRunning);
    ++pumps_;
    asio::co_spawn(io_, Pump(agent), testing_support::FailTestOnException{"steering pump"});
    return agent;
  }

  asio::awaitable<void> Pump(std::shared_ptr<AgentInstance> agent) {
    while (true) {
      // Every echo child's output is read, whether or not its agent has the
      // terminal role.
      std::optional<TerminalChunk> chunk = co_await runtimes_[agent->id]->ReadOutputAsync(agent->read_cts.Token());
      if (!chunk) break;
      echoed_[agent->id].push_back(**chunk);
    }
    co_await orchestrator_->RunEnd().FinalizeAgentRunAsync(agent);
    --pumps_;
  }

  SendInputCommand Input(std::string agent_id, std::string text, std::optional<json::Guid> id,
                         std::optional<std::vector<std::string>> attachments = std::nullopt) {
    return SendInputCommand{
        .agent_id = std::move(agent_id), .text = std::move(text), .attachment_ids = attachments, .dispatch_id = id};
  }

  std::string Ack(const std::string& agent, uint8_t n) { return "ack " + agent + " " + SteeringGuid(n).ToString(); }
  std::string Reject(const std::string& agent, uint8_t n, const std::string& reason) {
    return "reject " + agent + " " + SteeringGuid(n).ToString() + " " + reason;
  }
  // Moves the clock on in 2 s steps, letting the probes poll after each.
  void Tick(int steps) {
    for (int i = 0; i < steps; ++i) {
      clock_.Advance(2s);
      io_.restart();
      io_.poll();
    }
  }
  int Count(std::string_view fragment) const {
    int count = 0;
    for (const std::string& text : log_.Texts()) count += text.find(fragment) != std::string::npos ? 1 : 0;
    return count;
  }
  bool Echoed(const std::string& agent, size_t lines) { return echoed_[agent].size() >= lines; }

  Shared<orchestrator_testing::FnSteeringParts> ports_ = MakeShared<orchestrator_testing::FnSteeringParts>();
  SteeringSettings settings_;
  std::map<std::string, std::shared_ptr<EchoChildRuntime>> runtimes_;
  std::map<std::string, std::vector<std::string>> echoed_;
  int pumps_ = 0;
};

// A dispatch is typed once: its copies are answered from the ledger (a copy
// during delivery is ignored, a copy after the acknowledgement is
// acknowledged again) and never reach the child twice. Input without a
// dispatch id is typed every time and never answered.
TEST_F(OrchestratorSteeringTest, ADispatchIsTypedOnceWhateverTheResends) {
  Start();
  auto agent = AddAgent("a1");
  // Hold the delivery section, so the first copy is still being delivered.
  std::optional<AsyncGate::Permit> section =
      testing_support::AwaitInTest(io_, agent->BorrowedSnapshotGate().EnterAsync()).value();
  Post(orchestrator_->Steering().HandleSendInput(Input("a1", "hello", SteeringGuid(1))));
  Run(orchestrator_->Steering().HandleSendInput(Input("a1", "hello", SteeringGuid(1))));
  EXPECT_TRUE(log_.Contains("resent while its first copy is still being delivered"));
  EXPECT_TRUE(hub_->input_answers.empty());

  section.reset();
  ASSERT_TRUE(Drive([&] { return Echoed("a1", 1) && hub_->input_answers.size() == 1; }));
  EXPECT_EQ(hub_->input_answers, std::vector<std::string>{Ack("a1", 1)});

  Run(orchestrator_->Steering().HandleSendInput(Input("a1", "hello", SteeringGuid(1))));
  ASSERT_TRUE(Drive([&] { return hub_->input_answers.size() == 2; }));
  EXPECT_EQ(hub_->input_answers[1], Ack("a1", 1));
  EXPECT_TRUE(log_.Contains("resent after it was taken"));

  Run(orchestrator_->Steering().HandleSendInput(Input("a1", "plain", std::nullopt)));
  Run(orchestrator_->Steering().HandleSendInput(Input("a1", "plain", std::nullopt)));
  ASSERT_TRUE(Drive([&] { return Echoed("a1", 3); }));
  EXPECT_EQ(echoed_["a1"], (std::vector<std::string>{"hello", "plain", "plain"}));
  EXPECT_EQ(hub_->input_answers.size(), 2u);
  EXPECT_EQ(orchestrator_->Steering().InputLedger().Peek(SteeringGuid(1)).state, DispatchState::kTaken);
}

// Every refusal reaches the server as SendInputRejected with its reason
// code; an attachment refusal is sent as its own text.
TEST_F(OrchestratorSteeringTest, RefusalsAreReportedWithTheirReasons) {
  const std::string attachment(32, 'a');
  ports_->try_hold_for_resume = [](const SendInputCommand& c) {
    return c.agent_id == "resuming" ? ResumeHold::kQueueFull : ResumeHold::kNotHeld;
  };
  Start();
  AddAgent("default");
  AddAgent("private", {.is_private = true});
  AddAgent("reviewer", {.kind = LaunchKind::kReviewFlow});
  AddAgent("borrowed", {.placement = AttachmentPlacement::kWorktree})->work = WorkLocation::kBorrowedCwd;
  AddAgent("acp", {.behaviour = {.vendor = "gemini", .terminal = false}});
  auto claimed = AddAgent("claimed");
  claimed->reap_claimed.store(1);
  auto tearing_down = AddAgent("tearing-down");
  tearing_down->cleanup_started.store(1);
  AddAgent("busy", {.behaviour = {.refuse_input = true}});
  struct Case {
    std::string agent;
    std::string text;
    std::optional<std::vector<std::string>> attachments;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"nobody", "x", std::nullopt, "unknown_agent"},
      {"private", "x", std::nullopt, "private_agent"},
      {"resuming", "x", std::nullopt, "queue_full"},
      {"reviewer", "x", std::vector<std::string>{attachment}, "attachments are not accepted by a review participant"},
      {"borrowed", "x", std::vector<std::string>{attachment}, "attachments need a daemon-owned worktree"},
      {"acp", " /quit ", std::vector<std::string>{attachment}, "a quit command takes no attachments"},
      {"default", "x", std::vector<std::string>{"not-an-id"}, "delivery_failed"},
      {"claimed", "x", std::nullopt, "reaper_claimed"},
      {"tearing-down", "x", std::nullopt, "delivery_failed"},
      {"busy", "x", std::nullopt, "queue_full"},
  };
  uint8_t n = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.agent);
    hub_->input_answers.clear();
    Run(orchestrator_->Steering().HandleSendInput(Input(c.agent, c.text, SteeringGuid(++n), c.attachments)));
    EXPECT_EQ(hub_->input_answers, std::vector<std::string>{Reject(c.agent, n, c.reason)});
    EXPECT_EQ(orchestrator_->Steering().InputLedger().Peek(SteeringGuid(n)),
              (DispatchLookup{DispatchState::kDropped, c.reason}));
  }
  for (const auto& [id, runtime] : runtimes_) {
    if (id != "busy") EXPECT_TRUE(runtime->typed.empty()) << id;
  }
  // A resend of a dropped dispatch is rejected again and typed nowhere.
  hub_->input_answers.clear();
  Run(orchestrator_->Steering().HandleSendInput(Input("busy", "x", SteeringGuid(n))));
  EXPECT_EQ(hub_->input_answers, std::vector<std::string>{Reject("busy", n, "queue_full")});
  EXPECT_EQ(runtimes_["busy"]->dispatched.size(), 1u);
  claimed->reap_claimed.store(0);
  tearing_down->cleanup_started.store(0);
}

// A write that fails after the runtime admitted the input: the server sees
// the acknowledgement, then the rejection for the same dispatch; a resend
// gets only the rejection.
TEST_F(OrchestratorSteeringTest, AWriteLostAfterTheAcknowledgementIsRejectedLater) {
  Start();
  auto agent = AddAgent("a1", {.behaviour = {.hold_dispatched_write = true}});
  Run(orchestrator_->Steering().HandleSendInput(Input("a1", "lost", SteeringGuid(1))));
  ASSERT_TRUE(Drive([&] { return hub_->input_answers.size() == 1; }));
  EXPECT_EQ(hub_->input_answers[0], Ack("a1", 1));

  runtimes_["a1"]->CloseInput();
  runtimes_["a1"]->ReleaseWrite();
  ASSERT_TRUE(Drive([&] { return hub_->input_answers.size() == 2; }));
  EXPECT_EQ(hub_->input_answers[1], Reject("a1", 1, "delivery_failed"));
  EXPECT_TRUE(log_.Contains("did not take the write (delivery_failed)"));

  hub_->input_answers.clear();
  Run(orchestrator_->Steering().HandleSendInput(Input("a1", "lost", SteeringGuid(1))));
  EXPECT_EQ(hub_->input_answers, std::vector<std::string>{Reject("a1", 1, "delivery_failed")});
}

// A quit command to an agent without a terminal is acknowledged, journaled
// and ends the agent; to a terminal agent it is typed like other text.
TEST_F(OrchestratorSteeringTest, QuitCommandsStopAgentsWithoutATerminal) {
  std::vector<std::string> journaled;
  ports_->journal_user_message = [&journaled](AgentInstance& agent, const std::string& text,
                                             std::optional<json::Guid> id, std::chrono::system_clock::time_point) {
    journaled.push_back(agent.id + " " + text + " " + (id ? id->ToString() : ""));
  };
  Start();
  AddAgent("acp", {.behaviour = {.vendor = "gemini", .terminal = false}});
  AddAgent("tui");
  Run(orchestrator_->Steering().HandleSendInput(Input("acp", "  /EXIT \n", SteeringGuid(1))));
  Run(orchestrator_->Steering().HandleSendInput(Input("tui", "  /EXIT \n", SteeringGuid(2))));
  ASSERT_TRUE(Drive([&] { return hub_->input_answers.size() == 2 && Echoed("tui", 1); }));
  EXPECT_EQ(hub_->input_answers, (std::vector<std::string>{Ack("acp", 1), Ack("tui", 2)}));
  EXPECT_EQ(journaled, std::vector<std::string>{"acp   /EXIT \n " + SteeringGuid(1).ToString()});
  EXPECT_TRUE(runtimes_["acp"]->typed.empty());
  EXPECT_EQ(runtimes_["acp"]->graceful_requests, 1);
  EXPECT_TRUE(log_.Contains("is a quit command; gemini has no TUI"));
  EXPECT_EQ(runtimes_["tui"]->typed, std::vector<std::string>{"  /EXIT \n"});
  EXPECT_EQ(runtimes_["tui"]->graceful_requests, 0);
}

// Attachments are fetched inside the section; the text gets the trailer.
// A reaper claim that lands while the fetch is in flight drops the round
// as "reaper_claimed_late" and deletes what was fetched.
TEST_F(OrchestratorSteeringTest, AttachmentsAndAClaimThatLandsMidDelivery) {
  const std::string first(32, 'a');
  const std::string second(32, 'b');
  Event fetch_gate(io_.get_executor());
  bool hold_fetch = false;
  std::vector<std::string> fetched_into;
  int rollbacks = 0;
  ports_->fetch_attachments = [&](std::string directory, AttachmentPlacement, std::vector<std::string> ids,
                                 CancelToken) -> asio::awaitable<Result<FetchedAttachments>> {
    fetched_into.push_back(directory);
    if (hold_fetch) co_await fetch_gate.Wait();
    if (ids.size() > 1) {
      Error missing = Error::Make(ErrorReason::kNotFound, "gone");
      missing.subject = ids[1];
      co_return missing;
    }
    co_return FetchedAttachments{.files = {directory + "/" + ids[0] + ".png"}, .rollback = [&rollbacks] { ++rollbacks; }};
  };
  Start();
  auto agent = AddAgent("a1");

  Run(orchestrator_->Steering().HandleSendInput(Input("a1", " \t", SteeringGuid(1), std::vector<std::string>{first})));
  Run(orchestrator_->Steering().HandleSendInput(Input("a1", "look", SteeringGuid(2), std::vector<std::string>{first})));
  Run(orchestrator_->Steering().HandleSendInput(
      Input("a1", "look", SteeringGuid(3), std::vector<std::string>{first, second})));
  ASSERT_TRUE(Drive([&] { return hub_->input_answers.size() == 3; }));
  const std::string file = (root_ / "attachments" / "a1").string() + "/" + first + ".png";
  EXPECT_EQ(runtimes_["a1"]->typed,
            (std::vector<std::string>{"[Attached files: " + file + "]", "look\n\n[Attached files: " + file + "]"}));
  ASSERT_EQ(hub_->input_answers.size(), 3u);
  EXPECT_EQ(hub_->input_answers[2], Reject("a1", 3, "attachment " + second + " unavailable: gone"));
  EXPECT_EQ(rollbacks, 0);

  hold_fetch = true;
  hub_->input_answers.clear();
  Post(
      orchestrator_->Steering().HandleSendInput(Input("a1", "late", SteeringGuid(4), std::vector<std::string>{first})));
  ASSERT_TRUE(Drive([&] { return fetched_into.size() == 4; }));
  // The absolute lifetime cap claims without the section the delivery holds.
  ReapCandidate candidate{.agent = agent, .reason = "reviewer_ttl_expired", .fenced_on_activity = false};
  std::optional<bool> claimed;
  asio::co_spawn(
      io_,
      [](AgentOrchestrator* o, ReapCandidate c, std::optional<bool>* out) -> asio::awaitable<void> {
        *out = co_await o->Reaping().TryClaimReapAsync(std::move(c), {});
      }(orchestrator_.get(), candidate, &claimed),
      testing_support::FailTestOnException{"claim"});
  ASSERT_TRUE(Drive([&] { return agent->BorrowedSnapshotGate().Waiting() > 0; }));
  clock_.Advance(ReviewerReaping::kReapClaimSectionWait);
  ASSERT_TRUE(Drive([&] { return claimed.has_value(); }));
  EXPECT_TRUE(*claimed);
  EXPECT_EQ(agent->pending_end_reason, "reviewer_ttl_expired");
  fetch_gate.Set();
  ASSERT_TRUE(Drive([&] { return hub_->input_answers.size() == 1; }));
  EXPECT_EQ(hub_->input_answers[0], Reject("a1", 4, "reaper_claimed_late"));
  EXPECT_EQ(rollbacks, 1);
  EXPECT_EQ(runtimes_["a1"]->typed.size(), 2u);
  EXPECT_TRUE(log_.Contains("AFTER this delivery had already entered the section"));
}

// The resume nudge types only into an agent that awaits input; the local
// send-text request types as the owner.
TEST_F(OrchestratorSteeringTest, OnlyWhenAwaitingAndOwnerInput) {
  Start();
  auto agent = AddAgent("a1");
  const auto deliver = [&](bool owner, bool only_when_awaiting) {
    return testing_support::AwaitInTest(io_, orchestrator_->Steering().DeliverInputAsync(agent, "go on", std::nullopt,
                                                                               std::nullopt, owner, only_when_awaiting))
        .value();
  };
  InputDeliveryOutcome busy = deliver(false, true);
  EXPECT_EQ(busy.kind, InputDeliveryKind::kDropped);
  EXPECT_EQ(busy.detail, "agent is on a turn");
  agent->activity_clock->SetAwaitingInput(true, true);
  EXPECT_EQ(deliver(false, true).kind, InputDeliveryKind::kDelivered);
  EXPECT_FALSE(agent->activity_clock->AwaitingInput()) << "delivery clears the wait it saw";
  EXPECT_EQ(deliver(true, false).kind, InputDeliveryKind::kDelivered);
  EXPECT_EQ(runtimes_["a1"]->typed, std::vector<std::string>{"go on"});
  EXPECT_EQ(runtimes_["a1"]->owner_typed, std::vector<std::string>{"go on"});
}

// Raw bytes and keys reach only eligible agents; a keystroke notes viewer
// input, a submission clears the wait it saw. Resizes take the smallest
// viewer, the server's and the attached local clients' alike, whichever
// side resizes; out-of-range sizes are ignored.
TEST_F(OrchestratorSteeringTest, RawInputKeysAndResize) {
  const std::vector<std::string>& dims = hub_->dims;
  Start();
  auto agent = AddAgent("a1");
  AddAgent("flow", {.kind = LaunchKind::kReviewFlow});
  AddAgent("acp", {.behaviour = {.terminal = false}});

  agent->activity_clock->SetAwaitingInput(true, true);
  Run(orchestrator_->Steering().HandleSendRawInput({.agent_id = "a1", .data = "aGk=", .dispatch_id = SteeringGuid(1)}));
  EXPECT_TRUE(agent->activity_clock->AwaitingInput()) << "keystrokes are no submission";
  Run(orchestrator_->Steering().HandleSendRawInput({.agent_id = "a1", .data = "DQ==", .dispatch_id = SteeringGuid(2)}));
  EXPECT_FALSE(agent->activity_clock->AwaitingInput()) << "a carriage return submits";
  Run(orchestrator_->Steering().HandleSendRawInput({.agent_id = "a1", .data = "", .dispatch_id = SteeringGuid(3)}));
  Run(orchestrator_->Steering().HandleSendRawInput({.agent_id = "a1", .data = "%%%", .dispatch_id = SteeringGuid(4)}));
  EXPECT_TRUE(log_.Contains("(dispatch " + SteeringGuid(4).ToString() + ") is not valid base64"));
  Run(orchestrator_->Steering().HandleSendRawInput(
      {.agent_id = "flow", .data = "aGk=", .dispatch_id = SteeringGuid(5)}));
  Run(orchestrator_->Steering().HandleSendRawInput(
      {.agent_id = "acp", .data = "aGk=", .dispatch_id = SteeringGuid(6)}));
  EXPECT_TRUE(log_.Contains("has no raw-input surface"));
  EXPECT_EQ(runtimes_["a1"]->raw, (std::vector<std::string>{"hi", "\r"}));
  EXPECT_TRUE(runtimes_["flow"]->raw.empty());

  Run(orchestrator_->Steering().HandleSendSpecialKey("a1", "Enter"));
  Run(orchestrator_->Steering().HandleSendSpecialKey("flow", "Enter"));
  Run(orchestrator_->Steering().HandleSendSpecialKey("ghost", "Escape"));
  EXPECT_EQ(runtimes_["a1"]->keys, std::vector<std::string>{"Enter"});
  EXPECT_TRUE(log_.Contains("SendSpecialKey 'Escape' dropped: agent ghost not found"));
  EXPECT_TRUE(hub_->input_answers.empty()) << "raw input and keys are never answered";

  struct Resize {
    int32_t cols;
    int32_t rows;
  };
  // A local client attached at 100x30.
  auto local = std::make_shared<LocalSocketSink>(MakeShared<testing_support::CountingClientWriter>());
  agent->terminal_clients.Add(local);
  agent->terminal_clients.SetClientSize(local.get(), TerminalSize{100, 30});
  for (const Resize r : {Resize{0, 24}, Resize{80, 0}, Resize{70000, 24}, Resize{-1, 5}}) {
    orchestrator_->Steering().HandleResizeTerminal("a1", r.cols, r.rows);
  }
  EXPECT_TRUE(runtimes_["a1"]->sizes.empty());
  orchestrator_->Steering().HandleResizeTerminal("a1", 120, 20);
  ASSERT_TRUE(Drive([&] { return dims.size() == 1; }));
  // The local client grows: the server's viewer still holds the rows down.
  testing_support::RealWorktreeManager worktrees;
  LocalAgentControl control(
      orchestrator_->LocalParts(), ConfigRoot((root_ / "config").string()), Recovery(),
      MakeShared<orchestrator_testing::FnTitlePort>(), MakeShared<orchestrator_testing::RecordedTitleRenames>(),
      MakeShared<OrchestratorOwnerInput>(orchestrator_->Steering()), worktrees.manager,
      orchestrator_testing::TestLocalControlParts(*fence_, root_, MakeShared<orchestrator_testing::SizeRecordingHub>()),
      Logger("local"));
  control.Attach().ApplyResizeClamp(*agent, local.get(), TerminalSize{130, 40});
  orchestrator_->Steering().HandleResizeTerminal("a1", 0, 0);
  ASSERT_TRUE(Drive([&] { return dims.size() == 2; }));
  EXPECT_EQ(runtimes_["a1"]->sizes,
            (std::vector<std::pair<uint16_t, uint16_t>>{{100, 20}, {120, 20}, {130, 40}}));
  EXPECT_EQ(dims, (std::vector<std::string>{"a1 100x20", "a1 130x40"}));
  agent->terminal_clients.Remove(local.get());
}

// Compaction answers through the input ledger: refused in order, started
// once, a second one refused while the first runs (also before its request
// was written), a resend acknowledged without a second start.
TEST_F(OrchestratorSteeringTest, CompactionRefusalsAndTheRunningCompaction) {
  bool prompt_open = false;
  ports_->has_pending_prompt = [&prompt_open](const std::string&) { return prompt_open; };
  Start();
  AddAgent("flow", {.behaviour = {.compaction = CompactionStart::Kind::kStarted}, .kind = LaunchKind::kReviewFlow});
  AddAgent("plain");
  AddAgent("a1", {.behaviour = {.compaction = CompactionStart::Kind::kStarted}});
  auto closed = AddAgent("closed", {.behaviour = {.compaction = CompactionStart::Kind::kStarted}});
  closed->cleanup_started.store(1);
  const auto compact = [&](const std::string& agent, uint8_t n) {
    hub_->input_answers.clear();
    Run(orchestrator_->Steering().HandleCompactAgent({.agent_id = agent, .dispatch_id = SteeringGuid(n)}));
    EXPECT_TRUE(Drive([&] { return !hub_->input_answers.empty(); }));
    return hub_->input_answers;
  };
  EXPECT_EQ(compact("nobody", 1), std::vector<std::string>{Reject("nobody", 1, "unknown_agent")});
  EXPECT_EQ(compact("flow", 2), std::vector<std::string>{Reject("flow", 2, "compaction_unsupported")});
  EXPECT_EQ(runtimes_["flow"]->compaction_starts, 0) << "refused before anything else";
  EXPECT_EQ(compact("plain", 3), std::vector<std::string>{Reject("plain", 3, "compaction_unsupported")});
  EXPECT_EQ(compact("closed", 4), std::vector<std::string>{Reject("closed", 4, "delivery_failed")});
  prompt_open = true;
  EXPECT_EQ(compact("a1", 5), std::vector<std::string>{Reject("a1", 5, "prompt_open")});
  prompt_open = false;

  // The request is not written yet: running.
  InputWrite written(io_.get_executor());
  runtimes_["a1"]->compaction_write = written;
  EXPECT_EQ(compact("a1", 6), std::vector<std::string>{Ack("a1", 6)});
  EXPECT_EQ(compact("a1", 7), std::vector<std::string>{Reject("a1", 7, "compaction_running")});
  written.TrySet(Done{});
  io_.poll();
  clock_.Advance(119s);
  EXPECT_EQ(compact("a1", 8), std::vector<std::string>{Reject("a1", 8, "compaction_running")});
  EXPECT_EQ(compact("a1", 6), std::vector<std::string>{Ack("a1", 6)}) << "a resend is answered from the ledger";
  EXPECT_EQ(runtimes_["a1"]->compaction_starts, 1);
  clock_.Advance(1s);
  runtimes_["a1"]->compaction_write.reset();
  EXPECT_EQ(compact("a1", 9), std::vector<std::string>{Ack("a1", 9)}) << "120 s after the request was written";
  EXPECT_EQ(runtimes_["a1"]->compaction_starts, 2);
  closed->cleanup_started.store(0);
}

// A running compaction belongs to its agent record: an agent that comes
// back under the same id (as a resumed agent does) is not refused because
// of its predecessor's compaction, which never finished.
TEST_F(OrchestratorSteeringTest, ACompactionEndsWithItsAgentRecord) {
  Start();
  AddAgent("r1", {.behaviour = {.compaction = CompactionStart::Kind::kStarted}});
  runtimes_["r1"]->compaction_done.emplace(io_.get_executor());  // never completed
  const auto compact = [&](uint8_t n) {
    hub_->input_answers.clear();
    Run(orchestrator_->Steering().HandleCompactAgent({.agent_id = "r1", .dispatch_id = SteeringGuid(n)}));
    EXPECT_TRUE(Drive([&] { return !hub_->input_answers.empty(); }));
    return hub_->input_answers;
  };
  EXPECT_EQ(compact(1), std::vector<std::string>{Ack("r1", 1)});
  EXPECT_EQ(compact(2), std::vector<std::string>{Reject("r1", 2, "compaction_running")});
  Run(orchestrator_->RunEnd().HandleStopAgent("r1"));
  ASSERT_TRUE(Drive([&] { return orchestrator_->Table().Find("r1") == nullptr; }));

  AddAgent("r1", {.behaviour = {.compaction = CompactionStart::Kind::kStarted}});
  EXPECT_EQ(compact(3), std::vector<std::string>{Ack("r1", 3)});
  EXPECT_EQ(runtimes_["r1"]->compaction_starts, 1);
}

// Which reviewers the heartbeat would end or park, with strict millisecond
// limits.
TEST_F(OrchestratorSteeringTest, ReviewerReapSelection) {
  Start();
  struct Case {
    std::string label;
    std::chrono::milliseconds age;
    std::chrono::milliseconds idle;
    bool in_turn;
    bool resumable;
    bool park_in_flight;
    std::optional<std::string> reason;  // none: not selected
    bool fenced;
  };
  const std::vector<Case> cases = {
      {"young and busy", 1h, 1min, false, false, false, std::nullopt, false},
      {"lifetime, idle 40 s", 6h + 10min, 40s, false, false, false, "reviewer_ttl_expired", true},
      {"lifetime, idle exactly 30 s", 6h + 10min, 30s, false, false, false, std::nullopt, false},
      {"lifetime inside a turn", 6h + 10min, 40s, true, false, false, std::nullopt, false},
      {"absolute cap inside a turn", 7h + 5min, 1s, true, false, false, "reviewer_ttl_expired", false},
      {"absolute cap exactly", 7h, 1s, true, false, false, std::nullopt, false},
      {"resumable idle 11 min", 1h, 11min, false, true, false, "reviewer_parked_resumable", true},
      {"resumable while parking", 1h, 11min, false, true, true, std::nullopt, false},
      {"resumable while parking, 2 h idle", 3h, 2h + 1ms, false, true, true, "reviewer_idle_expired", true},
      {"idle exactly 2 h", 3h, 2h, false, false, false, std::nullopt, false},
      {"wedged 61 min", 2h, 61min, true, false, false, "turn_wedged", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto runtime = MakeShared<SteeringTransportRuntime>(c.resumable ? "app-server" : "pty");
    auto agent = std::make_shared<AgentInstance>(io_.get_executor(), AgentInstance::Launch{.id = "r"}, runtime);
    agent->kind = LaunchKind::kReviewFlow;
    agent->park_attempt_in_flight = c.park_in_flight;
    agent->activity_clock = std::make_shared<AgentActivityClock>(clock_, testing_support::UnwatchedActivity(), 7, (c.age - c.idle).count());
    if (c.in_turn) agent->activity_clock->SetTurnInFlight(true);
    orchestrator_->Table().Publish(agent);
    orchestrator_->Table().SetStatus(*agent, agent_status::kRunning);
    clock_.Advance(c.idle);
    const std::vector<ReapCandidate> found = orchestrator_->Reaping().FindReviewersToReap();
    if (!c.reason) {
      EXPECT_TRUE(found.empty());
    } else {
      ASSERT_EQ(found.size(), 1u);
      EXPECT_EQ(found[0].reason, *c.reason);
      EXPECT_EQ(found[0].fenced_on_activity, c.fenced);
      EXPECT_EQ(found[0].park, *c.reason == "reviewer_parked_resumable");
      EXPECT_EQ(found[0].activity_generation, agent->activity_clock->ActivitySeq());
    }
    agent->is_private = true;
    EXPECT_TRUE(orchestrator_->Reaping().FindReviewersToReap().empty()) << "a private reviewer is never selected";
    orchestrator_->Table().Unpublish("r");
  }
}

// With every limit switched off nothing is selected, however old.
TEST_F(OrchestratorSteeringTest, ReviewerReapLimitsOff) {
  settings_.reap_limits = ReviewerReapLimits{0ms, 0ms, 0ms, -1ms};
  Start();
  auto agent = std::make_shared<AgentInstance>(
      io_.get_executor(), AgentInstance::Launch{.id = "r"}, MakeShared<SteeringTransportRuntime>("app-server"));
  agent->kind = LaunchKind::kReviewFlow;
  agent->activity_clock = std::make_shared<AgentActivityClock>(clock_, testing_support::UnwatchedActivity(), 0, std::chrono::milliseconds(100h).count());
  orchestrator_->Table().Publish(agent);
  orchestrator_->Table().SetStatus(*agent, agent_status::kRunning);
  clock_.Advance(50h);
  EXPECT_TRUE(orchestrator_->Reaping().FindReviewersToReap().empty());
}

// A fenced claim waits 20 s for a delivery to leave the section and then
// gives up; an unfenced one claims without it; a claim that enters the
// section is abandoned when the reviewer showed activity since selection;
// a second claim never latches.
TEST_F(OrchestratorSteeringTest, ReapClaimsRaceDeliveries) {
  Start();
  auto agent = AddAgent("r", {.kind = LaunchKind::kReviewFlow});
  std::optional<AsyncGate::Permit> delivery =
      testing_support::AwaitInTest(io_, agent->BorrowedSnapshotGate().EnterAsync()).value();
  const auto claim = [&](ReapCandidate candidate) {
    const std::shared_ptr<AgentInstance> target = candidate.agent;
    std::optional<bool> claimed;
    asio::co_spawn(
        io_,
        [](AgentOrchestrator* o, ReapCandidate c, std::optional<bool>* out) -> asio::awaitable<void> {
          *out = co_await o->Reaping().TryClaimReapAsync(std::move(c), {});
        }(orchestrator_.get(), std::move(candidate), &claimed),
        testing_support::FailTestOnException{"claim"});
    EXPECT_TRUE(Drive([&] { return target->BorrowedSnapshotGate().Waiting() > 0 || claimed.has_value(); }));
    if (!claimed) {
      clock_.Advance(ReviewerReaping::kReapClaimSectionWait);
      EXPECT_TRUE(Drive([&] { return claimed.has_value(); }));
    }
    return claimed.value_or(false);
  };
  const int64_t seq = agent->activity_clock->ActivitySeq();
  ReapCandidate fenced{.agent = agent, .reason = "reviewer_idle_expired", .activity_generation = seq,
                       .fenced_on_activity = true};
  EXPECT_FALSE(claim(fenced));
  EXPECT_TRUE(log_.Contains("aborted at the claim: delivery_in_progress"));
  EXPECT_FALSE(agent->IsReapClaimed());

  delivery.reset();
  agent->activity_clock->Advance();
  EXPECT_FALSE(claim(fenced));
  EXPECT_TRUE(log_.Contains("activity advanced from generation"));

  fenced.activity_generation = agent->activity_clock->ActivitySeq();
  EXPECT_TRUE(claim(fenced));
  EXPECT_TRUE(agent->IsReapClaimed());
  EXPECT_EQ(agent->pending_end_reason, "reviewer_idle_expired");
  EXPECT_FALSE(claim(fenced));
  EXPECT_TRUE(log_.Contains("another claim got there first"));

  auto other = AddAgent("s", {.kind = LaunchKind::kReviewFlow});
  delivery = testing_support::AwaitInTest(io_, other->BorrowedSnapshotGate().EnterAsync()).value();
  ReapCandidate cap{.agent = other, .reason = "reviewer_ttl_expired", .fenced_on_activity = false, .park = false};
  EXPECT_TRUE(claim(cap));
  EXPECT_TRUE(log_.Contains("without the per-agent delivery section"));
  delivery.reset();
  hub_->input_answers.clear();
  Run(orchestrator_->Steering().HandleSendInput(Input("s", "x", SteeringGuid(1))));
  EXPECT_EQ(hub_->input_answers, std::vector<std::string>{Reject("s", 1, "reaper_claimed")});

  orchestrator_->Table().Unpublish("s");
  ReapCandidate gone{.agent = other, .reason = "reviewer_ttl_expired"};
  other->reap_claimed.store(0);
  EXPECT_FALSE(claim(gone));
  EXPECT_TRUE(log_.Contains("aborted at the claim: agent_gone"));
  orchestrator_->Table().Publish(other);
  agent->reap_claimed.store(0);
}

// After a delivery to Codex in a terminal the probe watches the rollout:
// growth is a started turn; only the newest delivery's probe reports; an
// agent without a rollout gets no probe.
TEST_F(OrchestratorSteeringTest, CodexTurnProbeReportsOnlyTheNewestRound) {
  Start();
  const std::string rollout = (root_ / "rollout.jsonl").string();
  std::ofstream(rollout) << "{}\n";
  auto codex = AddAgent("codex", {.behaviour = {.vendor = "Codex"}});
  codex->transcript_path = rollout;
  AddAgent("lost", {.behaviour = {.vendor = "codex"}});

  Run(orchestrator_->Steering().HandleSendInput(Input("lost", "hi", std::nullopt)));
  EXPECT_TRUE(log_.Contains("could not resolve a rollout for agent lost"));

  Run(orchestrator_->Steering().HandleSendInput(Input("codex", "first", std::nullopt)));
  Tick(1);
  Run(orchestrator_->Steering().HandleSendInput(Input("codex", "second", std::nullopt)));
  EXPECT_EQ(orchestrator_->Steering().TurnProbes().For("codex").StartedFor(codex), 2);
  Tick(60);
  EXPECT_EQ(Count("Codex produced NO turn for agent codex within 120s"), 1) << "the first probe was superseded";

  Run(orchestrator_->Steering().HandleSendInput(Input("codex", "third", std::nullopt)));
  Tick(1);
  std::ofstream(rollout, std::ios::app) << "{\"turn\":1}\n";
  Tick(1);
  EXPECT_EQ(Count("Codex turn started for agent codex after input"), 1);

  Run(orchestrator_->Steering().HandleSendInput(Input("codex", "fourth", std::nullopt)));
  std::filesystem::remove(rollout);
  Tick(1);
  EXPECT_FALSE(log_.Contains("became unreadable")) << "during the window a gap only means no growth yet";
  Tick(60);
  EXPECT_TRUE(log_.Contains("became unreadable during observation"));
  EXPECT_EQ(Count("Codex produced NO turn"), 1) << "an unreadable rollout is no verdict";
}

// Only Codex's row probes the turn a delivery at its terminal starts (in
// any case of its id); no other vendor, an id that names no harness and an
// agent without a terminal are probed.
TEST_F(OrchestratorSteeringTest, OnlyCodexAtATerminalIsProbed) {
  Start();
  struct Case {
    std::string vendor;
    bool terminal;
    int64_t probes;
  };
  std::vector<Case> cases;
  for (const HarnessNameRow& row : kHarnessNameRows) {
    const bool codex = row.id == HarnessId::kCodex;
    cases.push_back({std::string(row.vendor_id), true, codex ? 1 : 0});
  }
  cases.push_back({"CODEX", true, 1});
  cases.push_back({"codex", false, 0});
  cases.push_back({"codexx", true, 0});
  int index = 0;
  for (const Case& c : cases) {
    const std::string id = "agent-" + std::to_string(index++);
    SCOPED_TRACE(id + " " + c.vendor + (c.terminal ? " at a terminal" : " without one"));
    auto agent = AddAgent(id, {.behaviour = {.vendor = c.vendor, .terminal = c.terminal}});
    Run(orchestrator_->Steering().HandleSendInput(Input(id, "hi", std::nullopt)));
    EXPECT_EQ(orchestrator_->Steering().TurnProbes().For(c.vendor).StartedFor(agent), c.probes);
  }
}

// A review-flow round that never starts is submitted once more at 30 s and
// failed at 60 s: the server sees the acknowledgement and then
// "turn_not_started" for the same dispatch, and the reviewer is ended. A
// turn attested by the hooks counts as started; a rollout that grows only
// after the resubmission is a round started after one more submit.
TEST_F(OrchestratorSteeringTest, AnUnstartedReviewRoundIsFailed) {
  Start();
  const std::string rollout = (root_ / "rollout.jsonl").string();
  std::ofstream(rollout) << "{}\n";
  const std::string late_rollout = (root_ / "late-rollout.jsonl").string();
  std::ofstream(late_rollout) << "{}\n";
  auto reviewer = AddAgent("rev", {.behaviour = {.vendor = "codex"}, .kind = LaunchKind::kReviewFlow});
  reviewer->transcript_path = rollout;
  auto attested = AddAgent("att", {.behaviour = {.vendor = "codex"}, .kind = LaunchKind::kReviewFlow});
  attested->transcript_path = rollout;
  auto late = AddAgent("late", {.behaviour = {.vendor = "codex"}, .kind = LaunchKind::kReviewFlow});
  late->transcript_path = late_rollout;

  Run(orchestrator_->Steering().HandleSendInput(Input("rev", "review", SteeringGuid(1))));
  Run(orchestrator_->Steering().HandleSendInput(Input("att", "review", SteeringGuid(2))));
  Run(orchestrator_->Steering().HandleSendInput(Input("late", "review", SteeringGuid(3))));
  Tick(5);
  attested->activity_clock->SetTurnInFlight(true);  // attests a turn without file growth
  Tick(15);
  EXPECT_EQ(runtimes_["rev"]->resubmits, 1);
  EXPECT_EQ(runtimes_["att"]->resubmits, 0);
  EXPECT_EQ(runtimes_["late"]->resubmits, 1);
  EXPECT_TRUE(log_.Contains("Codex turn started for agent att after input"));
  std::ofstream(late_rollout, std::ios::app) << "{\"turn\":1}\n";
  Tick(1);
  EXPECT_TRUE(log_.Contains("Codex turn started for agent late after one more submit"));
  Tick(15);
  ASSERT_TRUE(Drive([&] { return hub_->input_answers.size() == 4; }));
  EXPECT_EQ(hub_->input_answers, (std::vector<std::string>{Ack("rev", 1), Ack("att", 2), Ack("late", 3),
                                                           Reject("rev", 1, "turn_not_started")}));
  EXPECT_EQ(orchestrator_->Steering().InputLedger().Peek(SteeringGuid(1)),
            (DispatchLookup{DispatchState::kDropped, "turn_not_started"}));
  EXPECT_EQ(reviewer->pending_end_reason, "codex_reviewer_turn_not_started");
  EXPECT_EQ(reviewer->stop_detail, "codex_reviewer_turn_not_started");
  EXPECT_EQ(runtimes_["rev"]->terminate_graces, std::vector<std::chrono::nanoseconds>{10s});
  EXPECT_TRUE(log_.Contains("(written: True); ending it so the flow fails the round"));
  EXPECT_TRUE(runtimes_["late"]->terminate_graces.empty()) << "a round started after the resubmit goes on";
}

// A hook request belongs to one agent only when exactly one matches a
// rule; a session id that is no GUID attributes nothing; the directory
// rule never gives one session's call to an agent whose session is known.
TEST_F(OrchestratorSteeringTest, HookAttribution) {
  const std::string guid = "0123456789abcdef0123456789abcdef";
  const std::string hyphenated = "01234567-89AB-CDEF-0123-456789ABCDEF";
  const std::string session_a = "aaaaaaaa-aaaa-aaaa-aaaa-aaaaaaaaaaaa";
  const std::string session_b = "bbbbbbbb-bbbb-bbbb-bbbb-bbbbbbbbbbbb";
  // The directories the agents work in: a worktree, else the directory
  // launched in.
  const std::map<std::string, std::string> worktrees = {{"named", "/r/one"}, {guid, "/r/A"}};
  const std::map<std::string, std::string> launched_in = {
      {"s1", "/r/shared"}, {"s2", "/r/shared/"}, {"s3", ""}, {"s4", "/r/shared"}};
  settings_.codex_approval_wait = 0s;
  Start();
  const auto put = [&](const std::string& id, std::optional<std::string> session) {
    auto agent = std::make_shared<AgentInstance>(
        io_.get_executor(), AgentInstance::Launch{.id = id}, MakeShared<SteeringTransportRuntime>("app-server"));
    agent->session_id = std::move(session);
    if (auto tree = worktrees.find(id); tree != worktrees.end()) {
      agent->worktree = std::make_shared<const WorktreeInfo>(WorktreeInfo{.path = tree->second});
      agent->repo_path = "/src/" + id;
    } else {
      agent->repo_path = launched_in.at(id);
    }
    orchestrator_->Table().Publish(agent);
    return agent;
  };
  auto named = put("named", session_a);
  named->bridged_since_start = true;
  named->approvals_reviewer = "auto_review";
  put(guid, std::nullopt)->kind = LaunchKind::kReviewFlow;
  put("s1", std::nullopt);
  put("s2", session_b);
  put("s3", session_b);
  put("s4", std::nullopt);

  struct Case {
    std::string label;
    PermissionAttribution request;
    std::optional<std::string> agent;
  };
  const std::vector<Case> cases = {
      {"session is no GUID", {"named", "not-a-guid", "/r/one"}, std::nullopt},
      {"no session", {"named", std::nullopt, std::nullopt}, std::nullopt},
      {"agent id", {"named", session_b, std::nullopt}, "named"},
      {"agent id in another GUID form", {hyphenated, session_b, std::nullopt}, guid},
      {"unknown agent id, known session", {"ghost", session_a, std::nullopt}, "named"},
      {"session shared by two, one directory", {std::nullopt, session_b, "/r/A/"}, guid},
      {"another session in the directory of an agent with a known session", {std::nullopt, session_b, "/r/one/"},
       std::nullopt},
      {"two agents share a directory", {std::nullopt, "cccccccc-cccc-cccc-cccc-cccccccccccc", "/r/shared"}, std::nullopt},
      {"directories compare ordinally", {std::nullopt, "cccccccc-cccc-cccc-cccc-cccccccccccc", "/r/a"}, std::nullopt},
      {"directory", {std::nullopt, "cccccccc-cccc-cccc-cccc-cccccccccccc", "/r/A/"}, guid},
      {"a worktree agent's source checkout is not where it works",
       {std::nullopt, "cccccccc-cccc-cccc-cccc-cccccccccccc", "/src/named"},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::optional<AttributedAgent> found = orchestrator_->Hooks().HandleAttributePermission(c.request);
    EXPECT_EQ(found ? std::optional<std::string>(found->agent_id) : std::nullopt, c.agent);
  }
  const AttributedAgent by_session =
      orchestrator_->Hooks().HandleAttributePermission({"named", session_a, std::nullopt}).value();
  EXPECT_TRUE(by_session.bridged_since_start);
  EXPECT_EQ(by_session.person_deadline, 1s) << "at least a second";
  EXPECT_FALSE(by_session.unattended);
  const AttributedAgent other =
      orchestrator_->Hooks().HandleAttributePermission({"named", session_b, std::nullopt}).value();
  EXPECT_FALSE(other.bridged_since_start) << "fresh only for the agent's own session";
  EXPECT_TRUE(orchestrator_->Hooks().HandleAttributePermission({guid, session_b, std::nullopt})->unattended);
  for (const std::string id : {"named", guid.c_str(), "s1", "s2", "s3", "s4"}) orchestrator_->Table().Unpublish(id);
}

// A stale subagent start is ignored (its stop is not); a quiet terminal
// agent is marked waiting for input 8 s after the last change, an agent
// without a terminal never.
TEST_F(OrchestratorSteeringTest, SubagentsAndQuietTurns) {
  std::vector<std::string> persisted;
  ports_->persist_waiting_soon = [&persisted](AgentInstance& agent) { persisted.push_back(agent.id); };
  clock_.SetUtcNow(std::chrono::system_clock::time_point(1'000'000h));
  Start();
  auto tui = AddAgent("tui");
  auto acp = AddAgent("acp", {.behaviour = {.terminal = false}});
  const int64_t now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_.UtcNow().time_since_epoch()).count();
  orchestrator_->Hooks().HandleSubagent("tui", "old", true, now_ms - 61'000);
  EXPECT_EQ(tui->activity_clock->LiveSubagents(), std::nullopt) << "a start 61 s old is ignored";
  orchestrator_->Hooks().HandleSubagent("tui", "fresh", true, now_ms - 59'000);
  EXPECT_EQ(tui->activity_clock->LiveSubagents(), 1);
  // Five minutes later (by the hooks' own clock) its stop arrives.
  clock_.SetUtcNow(clock_.UtcNow() + 5min);
  orchestrator_->Hooks().HandleSubagent("tui", "fresh", false, now_ms - 58'000);
  EXPECT_EQ(tui->activity_clock->LiveSubagents(), 0) << "a stop applies whatever its age";
  orchestrator_->Hooks().HandleSubagent("ghost", "x", true, now_ms);

  orchestrator_->Hooks().StartHookTimers();
  io_.poll();
  clock_.Advance(7s);
  io_.restart();
  io_.poll();
  EXPECT_FALSE(tui->activity_clock->AwaitingInput());
  clock_.Advance(1s);
  ASSERT_TRUE(Drive([&] { return tui->activity_clock->AwaitingInput(); }));
  EXPECT_FALSE(acp->activity_clock->AwaitingInput());
  EXPECT_EQ(persisted, std::vector<std::string>{"tui"});

  orchestrator_->Hooks().HandleInputWait("acp", true, false);
  EXPECT_TRUE(acp->activity_clock->AwaitingInput());
  orchestrator_->Hooks().CloseHookTimers();
  EXPECT_FALSE(orchestrator_->Hooks().RescheduleQuietTurn(true)) << "closed at disposal";
}

// A launch's activity clock tells the daemon about its changes: a new wait
// for input and a turn attestation pulse the local status, and a launch
// stage or a turn's end sends the server a daemon status report.
TEST_F(OrchestratorSteeringTest, TheActivityClockReportsItsChanges) {
  Start();
  const std::shared_ptr<AgentActivityClock> activity = orchestrator_->Hooks().CreateActivityClock();
  uint64_t version = orchestrator_->Notifier().Version();
  activity->SetAwaitingInput(true, false);
  EXPECT_GT(orchestrator_->Notifier().Version(), version) << "awaiting input";
  version = orchestrator_->Notifier().Version();
  activity->SetTurnInFlight(true);
  EXPECT_GT(orchestrator_->Notifier().Version(), version) << "turn attested";

  const size_t reports = hub_->reports.size();
  activity->SetLaunchStage("preparing");
  ASSERT_TRUE(Drive([&] { return hub_->reports.size() == reports + 1; }));
  activity->SetTurnInFlight(false);
  ASSERT_TRUE(Drive([&] { return hub_->reports.size() == reports + 2; }));
}

// Disposal closes the hook timers: an agent published as the daemon shuts
// down is never marked waiting for input by the quiet-turn scan.
TEST_F(OrchestratorSteeringTest, DisposalClosesTheHookTimers) {
  Start();
  EndOrchestrator();
  auto late = AddAgent("late");
  clock_.Advance(9s);
  EXPECT_FALSE(orchestrator_->Hooks().RescheduleQuietTurn(true));
  orchestrator_->Hooks().StartHookTimers();
  clock_.Advance(9s);
  io_.restart();
  io_.poll();
  EXPECT_FALSE(late->activity_clock->AwaitingInput());
  runtimes_["late"]->CloseInput();
  ASSERT_TRUE(Drive([this] { return pumps_ == 0; }));
}

}  // namespace
}  // namespace drav
