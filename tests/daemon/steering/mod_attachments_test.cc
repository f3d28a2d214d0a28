/*
 * Drives the attachment registry in process against a scripted hub, a manual clock and a scratch
 * directory, so waits, lapses and restarts happen when a test steps them. A test attaches a
 * session, holds input for it, polls or sweeps, and then checks the reply, the calls the hub
 * recorded and, where it matters, the log or the state file. The registry keeps references to the
 * fixture's hub, hosted check, consent store and clock, so changing one of them between two calls
 * changes what the next call sees. Coroutines run to their end one after another on a single loop.
 */
#include "daemon/steering/mod_attachments.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>

#include "core/recording/session_ids.h"
#include "daemon/steering/claude/mod_agent_ids.h"
#include "tests/support/attached_report_hub_double.h"
#include "tests/support/captured_log.h"
#include "tests/support/manual_clock.h"
#include "tests/support/manual_loop.h"
#include "tests/support/scratch_dir_test.h"

namespace drav {
namespace mod_attachments_test {
namespace {

namespace asio = boost::asio;
using testing_support::CapturedLog;
using testing_support::ScriptedAttachedAgentHub;

constexpr std::string_view kSession = "6f9619ff-8b86-d011-b42d-00c04fc964ff";
constexpr std::string_view kOtherSession = "11111111-2222-3333-4444-555555555555";

// The session has to be one that yields an agent id, because the optional is dereferenced without
// a check.
std::string AgentOf(std::string_view session) { return *ModAgentIds::AgentIdOfSession(session); }

// Only the low byte of n is kept, so 1 and 257 would give the same id; the tests here stay far
// below that. The fixed first byte keeps the id nonzero even for n = 0.
json::Guid Dispatch(int n) {
  json::Guid guid;
  guid.bytes[0] = 0xd1;
  guid.bytes[15] = static_cast<uint8_t>(n);
  return guid;
}

// The daemon's hosted sessions as a test states them; none by default.
struct HostedSessionsDouble final : IHostedSessionCheck {
  // Calling an empty std::function throws, so an unset one is tested first and answers false.
  bool Hosts(const std::string& session, int pid) const override { return hosts && hosts(session, pid); }
  std::function<bool(const std::string&, int)> hosts;
};

// Owns the collaborators and every registry a test builds, and turns the coroutines into plain
// blocking calls.
class ModAttachmentsTest : public testing_support::ScratchDirTest {
 public:
  // The order matters: the base sets up first because the consent file lives under root_, and
  // steering is switched on before the registry is built, since one built with steering off
  // restores nothing.
  void SetUp() override {
    ScratchDirTest::SetUp();
    consent_.emplace((root_ / "state").string(), Logger("Consent"), SystemAtomicWriteCalls(), clock_);
    ASSERT_TRUE(consent_->TrySetSteering(true));
    hub_ = MakeShared<ScriptedAttachedAgentHub>(clock_);
    attachments_ = Make(hub_);
  }
  // Stops the registries that Make built, including those a test has since replaced, while the
  // loop can still run their StopAsync. The base goes last, in reverse of SetUp.
  void TearDown() override {
    for (auto& made : made_) Drive(made->StopAsync());
    made_.clear();
    ScratchDirTest::TearDown();
  }

  std::string Path() const { return (root_ / "state" / "steering-attachments.json").string(); }
  // Instances share one state path, consent store and clock, so a second one built after a save
  // starts from what the first one wrote. That is how the restart test works.
  std::shared_ptr<ModAttachments> Make(Shared<ScriptedAttachedAgentHub> hub) {
    auto made = std::make_shared<ModAttachments>(io_.get_executor(), hub, hosted_,
                                                 ModAttachmentStore(Path(), clock_, Logger("Steering")), *consent_,
                                                 clock_, std::make_shared<DaemonStatusNotifier>(), Logger("Steering"));
    // Kept here as well as returned, so that an instance whose returned pointer a test drops at
    // once is still stopped in TearDown.
    made_.push_back(made);
    return made;
  }

  // Runs `task` on the loop to its end under the manual clock.
  template <typename T>
  T Drive(asio::awaitable<T> task, std::chrono::milliseconds step = testing_support::ManualLoop::kStep) {
    return loop_.Drive(std::move(task), step);
  }

  // `replaces` names the agent the same process held before. Without `attachments` the call goes
  // to the fixture's current registry.
  SteeringAttachReply Attach(std::string_view session, std::string key,
                             std::optional<std::string> replaces = std::nullopt,
                             std::shared_ptr<ModAttachments> attachments = nullptr) {
    if (!attachments) attachments = attachments_;
    return Drive(attachments->AttachAsync(std::string(session), std::move(key), std::move(replaces)));
  }
  // The tests tell three results apart: nullopt when there is nothing to hand over, a reply with a
  // dispatch id and text for an input, and a reply with `gone` when the agent is not attached
  // under this key.
  std::optional<SteeringNextReply> Poll(const std::string& agent, std::string key, bool idle = true) {
    return Drive(attachments_->Handovers().NextAsync(agent, std::move(key), idle, std::nullopt));
  }
  // The text is built from n, so a reply can be matched to its dispatch. A failed ASSERT leaves
  // only this helper; the calling test runs on with the failure recorded.
  void Hold(const std::string& agent, int n) {
    ASSERT_TRUE(attachments_->TakeInput({.agent_id = agent, .text = "input " + std::to_string(n), .dispatch_id = Dispatch(n)}));
  }

  // Members are destroyed in reverse order, so the loop, the clock and the consent store outlive
  // the registries that refer to them.
  asio::io_context io_;
  // A fixed wall time, 480000 hours or 20000 days after the epoch, so that results do not depend
  // on when the test runs.
  testing_support::ManualClock clock_{std::chrono::system_clock::time_point(std::chrono::hours(480000))};
  testing_support::ManualLoop loop_{io_, clock_};
  std::optional<LaunchConsentStore> consent_;
  Shared<HostedSessionsDouble> hosted_ = MakeShared<HostedSessionsDouble>();
  Shared<ScriptedAttachedAgentHub> hub_ = MakeShared<ScriptedAttachedAgentHub>(clock_);
  std::shared_ptr<ModAttachments> attachments_;
  std::vector<std::shared_ptr<ModAttachments>> made_;
};

TEST_F(ModAttachmentsTest, AttachRegistersReportsRunningAndIsListed) {
  CapturedLog log;
  const std::string agent = AgentOf(kSession);
  EXPECT_TRUE(hub_->steering_allowed);
  EXPECT_EQ(Attach(kSession, "4242:tty1"), SteeringAttachReply::Attached(agent, std::chrono::seconds(1)));
  // The whole list is compared, which fixes the order: the steering probe first, then the
  // registration, and Running only after the registration was accepted.
  EXPECT_EQ(hub_->methods, (std::vector<std::string>{"ConfirmInputHandover:probe", "AgentRegisteredAcked:" + agent,
                                                      "AgentStatusChanged:" + agent + ":Running"}));
  ASSERT_EQ(attachments_->Live().size(), 1u);
  EXPECT_EQ(attachments_->Live()[0].process_key, "4242:tty1");
  EXPECT_TRUE(log.Contains("Attached agent " + agent + " registered"));
  EXPECT_TRUE(Drive(attachments_->TrySaveAsync()));
  // A new store reads the path again, so this compares what is on disk and not something the
  // registry still holds in memory.
  EXPECT_EQ(ModAttachmentStore(Path(), clock_, Logger("t")).Load().attachments, attachments_->Live());

  // The same session from the same process attaches again under its id.
  EXPECT_EQ(Attach(kSession, "4242:tty1"), SteeringAttachReply::Attached(agent, std::chrono::seconds(1)));
  EXPECT_EQ(attachments_->Live().size(), 1u);
}

// Runs one attach per row, each against a new hub and registry. Of the server's own reasons,
// session_not_owned and session_attached come back with retry set, while another one such as quota
// is passed on with retry false, and a missing reason becomes "refused".
TEST_F(ModAttachmentsTest, AttachRefusalsAndTheirRetryFlags) {
  const struct {
    std::string_view what;
    std::function<void(ModAttachmentsTest&)> arrange;
    std::string refused;
    bool retry;
  } cases[] = {
      {"steering off", [](ModAttachmentsTest& t) { ASSERT_TRUE(t.consent_->TrySetSteering(false)); }, "steering_off",
       false},
      {"hosted by the daemon",
       [](ModAttachmentsTest& t) {
         // The pid given to the check is the number before the colon of the process key: 4242:tty1
         // asks about 4242.
         t.hosted_->hosts = [](const std::string&, int pid) { return pid == 4242; };
       },
       "hosted", false},
      {"hub down", [](ModAttachmentsTest& t) { t.hub_->ready = false; }, "unreachable", true},
      {"no steering answer", [](ModAttachmentsTest& t) { t.hub_->steers = std::nullopt; }, "unreachable", true},
      {"server takes no attached agents", [](ModAttachmentsTest& t) { t.hub_->steers = false; },
       "steering_unsupported", true},
      {"registration never answered", [](ModAttachmentsTest& t) { t.hub_->registrations = {std::nullopt}; },
       "unreachable", true},
      {"session not owned",
       [](ModAttachmentsTest& t) {
         t.hub_->registrations = {AgentRegisteredResponse{.registered = false, .refused_reason = "session_not_owned"}};
       },
       "session_not_owned", true},
      {"session attached elsewhere",
       [](ModAttachmentsTest& t) {
         t.hub_->registrations = {AgentRegisteredResponse{.registered = false, .refused_reason = "session_attached"}};
       },
       "session_attached", true},
      {"refused without a reason",
       [](ModAttachmentsTest& t) { t.hub_->registrations = {AgentRegisteredResponse{.registered = false}}; },
       "refused", false},
      {"refused for another reason",
       [](ModAttachmentsTest& t) {
         t.hub_->registrations = {AgentRegisteredResponse{.registered = false, .refused_reason = "quota"}};
       },
       "quota", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The first row switches steering off in the shared store, so it has to be switched on again
    // before the next registry is built.
    ASSERT_TRUE(consent_->TrySetSteering(true));
    hub_ = MakeShared<ScriptedAttachedAgentHub>(clock_);
    hosted_->hosts = nullptr;
    attachments_ = Make(hub_);
    // Arranged after the registry was built, so the row's condition meets one that already runs.
    c.arrange(*this);
    const auto started = clock_.SteadyNow();
    EXPECT_EQ(Attach(kSession, "4242:tty1"), SteeringAttachReply::Refusal(c.refused, c.retry));
    EXPECT_TRUE(attachments_->Live().empty());
    EXPECT_EQ(hub_->Count("AgentStatusChanged"), 0u);
    // A registration without an answer is given up only after kRegistrationWait. The time is the
    // manual clock's, which Drive moves on, so the wait costs no real time.
    if (c.what == std::string_view("registration never answered")) {
      EXPECT_GE(clock_.SteadyNow() - started, ModAttachments::kRegistrationWait);
    }
  }
  // Nothing was ever admitted, so nothing was saved.
  EXPECT_FALSE(std::filesystem::exists(Path()));
}

TEST_F(ModAttachmentsTest, AnAdmissionRefusedAfterTheRegistrationWithdrawsIt) {
  const std::string agent = AgentOf(kSession);
  // Answers false until the hub has recorded the registration and true from then on. The check
  // before registering passes and the one after it refuses, as if the daemon took the session over
  // in between.
  hosted_->hosts = [&](const std::string&, int) { return hub_->Count("AgentRegisteredAcked") > 0; };
  EXPECT_EQ(Attach(kSession, "1:a"), SteeringAttachReply::Refusal("hosted", false));
  // The server has accepted the agent by now, so the refusal must take it back; otherwise the
  // server would go on listing an agent nobody serves.
  EXPECT_EQ(hub_->Count("AgentUnregistered:" + agent), 1u);
}

// Walks one agent through its ways to end. A tombstone remembers agent, process key and reason,
// and decides what a later poll or attach by the same process is told.
TEST_F(ModAttachmentsTest, StopDetachAndReplacementEndWithTheirTombstones) {
  const std::string agent = AgentOf(kSession);
  const std::string other = AgentOf(kOtherSession);
  ASSERT_TRUE(Attach(kSession, "1:a").agent_id);

  // Stopped: the process is left alone, the same pair may not attach again.
  CapturedLog log;
  // Nullopt means the agent is not attached here; true means it was, and has now been ended.
  EXPECT_EQ(attachments_->Stop(other), std::nullopt);
  EXPECT_EQ(attachments_->Stop(agent), true);
  EXPECT_TRUE(log.Contains("Attached agent " + agent + " stopped; the process is left as it was"));
  EXPECT_EQ(Poll(agent, "1:a"), (SteeringNextReply{.gone = "stopped", .retry = false}));
  // The tombstone counts for its own process key. Another key learns nothing of the stop and gets
  // "lost", with leave to attach again.
  EXPECT_EQ(Poll(agent, "2:b"), (SteeringNextReply{.gone = "lost", .retry = true}));
  EXPECT_EQ(Attach(kSession, "1:a"), SteeringAttachReply::Refusal("stopped", false));
  // Stop is no coroutine and cannot await the hub. After the sweep the server has been told of the
  // end exactly once.
  Drive(attachments_->SweepAsync());
  EXPECT_EQ(hub_->Count("AgentUnregistered:" + agent), 1u);

  // Another process may; a detach naming another process leaves it live.
  ASSERT_TRUE(Attach(kSession, "3:c").agent_id);
  Drive(attachments_->DetachAsync(agent, std::string("9:z")));
  EXPECT_TRUE(attachments_->Holds(agent));
  Drive(attachments_->DetachAsync(agent, std::string("3:c")));
  EXPECT_FALSE(attachments_->Holds(agent));
  EXPECT_EQ(Poll(agent, "3:c"), (SteeringNextReply{.gone = "detached", .retry = false}));
  EXPECT_EQ(hub_->Count("AgentUnregistered:" + agent), 2u);

  // A process moving to another session replaces its agent; coming back
  // to the old session is allowed only when it names the new agent.
  ASSERT_TRUE(Attach(kSession, "4:d").agent_id);
  // Process 4:d now serves the other session and names its old agent as the one replaced.
  ASSERT_TRUE(Attach(kOtherSession, "4:d", agent).agent_id);
  EXPECT_EQ(Poll(agent, "4:d"), (SteeringNextReply{.gone = "replaced", .retry = false}));
  // Still 2, the stop and the detach from above: the replacement has sent no AgentUnregistered for
  // the old agent.
  EXPECT_EQ(hub_->Count("AgentUnregistered:" + agent), 2u);
  EXPECT_EQ(Attach(kSession, "4:d"), SteeringAttachReply::Refusal("replaced", false));
  // `other` is the agent the process holds at this point, so naming it shows a deliberate move
  // back and gets past the "replaced" tombstone.
  EXPECT_TRUE(Attach(kSession, "4:d", other).agent_id);
}

TEST_F(ModAttachmentsTest, TheOldestTombstoneGoesPast256) {
  const std::string first = AgentOf("00000000-0000-0000-0000-000000000001");
  // One more than the 256 tombstones kept, so ending number 257 pushes out number 1 and leaves
  // number 2 as the oldest.
  for (int n = 1; n <= 257; ++n) {
    char session[40];
    // The last group is padded to twelve digits, so 257 becomes 000000000257. The 36 characters
    // and the terminator fit into 40.
    std::snprintf(session, sizeof session, "00000000-0000-0000-0000-%012d", n);
    ASSERT_TRUE(Attach(session, "1:a").agent_id) << n;
    // Without a process key the detach ends the attachment whichever process holds it.
    Drive(attachments_->DetachAsync(AgentOf(session), std::nullopt));
  }
  EXPECT_EQ(Poll(first, "1:a"), (SteeringNextReply{.gone = "lost", .retry = true}));
  EXPECT_EQ(Poll(AgentOf("00000000-0000-0000-0000-000000000002"), "1:a"),
            (SteeringNextReply{.gone = "detached", .retry = false}));
}

TEST_F(ModAttachmentsTest, APollHandsOverTheFirstInputTheServerConfirms) {
  const std::string agent = AgentOf(kSession);
  ASSERT_TRUE(Attach(kSession, "1:a").agent_id);
  Hold(agent, 1);
  // The repeat is still answered as taken, which Hold asserts, but adds nothing: the three
  // questions counted below are for dispatches 1, 2 and 3.
  Hold(agent, 1);  // held once
  Hold(agent, 2);
  Hold(agent, 3);
  EXPECT_FALSE(attachments_->TakeInput({.agent_id = AgentOf(kOtherSession), .text = "x", .dispatch_id = Dispatch(4)}));

  // Busy or holding a dispatch: nothing is asked.
  EXPECT_EQ(Poll(agent, "1:a", false), std::nullopt);
  EXPECT_EQ(hub_->Count("ConfirmInputHandover:" + agent), 0u);

  // Used in order by a single poll: inputs 1 and 2 are dropped on the server's word, and 3 is
  // confirmed and returned.
  hub_->handovers = {{.outcome = "drop"}, {.outcome = "drop"}, {.outcome = "handed_over"}};
  EXPECT_EQ(Poll(agent, "1:a"), (SteeringNextReply{.dispatch_id = Dispatch(3).ToString(), .text = "input 3"}));
  EXPECT_EQ(hub_->Count("ConfirmInputHandover:" + agent), 3u);
  EXPECT_TRUE(attachments_->HandedOver(Dispatch(3)));

  // Until its reply was written, an idle poll leaves it alone; afterwards
  // the plug-in evidently lost it, and it is reported dropped once.
  EXPECT_EQ(Poll(agent, "1:a"), std::nullopt);
  EXPECT_FALSE(attachments_->queue().Holds(Dispatch(3)));
  attachments_->HandoverWritten(Dispatch(3));
  // With the hub down the dropped report cannot be sent, so it stays in the queue where the
  // snapshot shows it.
  hub_->ready = false;
  CapturedLog log;
  EXPECT_EQ(Poll(agent, "1:a"), std::nullopt);
  // The second poll must not add a second report; the queue still holds one.
  EXPECT_EQ(Poll(agent, "1:a"), std::nullopt);
  ASSERT_EQ(attachments_->queue().Snapshot().size(), 1u);
  EXPECT_EQ(attachments_->queue().Snapshot()[0].reason, "not_held_by_mod");
  EXPECT_TRUE(log.Contains("Dispatch " + Dispatch(3).ToString() + " handed over to attached agent " + agent +
                           " never reached its mod; reported dropped"));
}

TEST_F(ModAttachmentsTest, AnInputHeldBeforeAReconnectIsNeverHandedOver) {
  const std::string agent = AgentOf(kSession);
  ASSERT_TRUE(Attach(kSession, "1:a").agent_id);
  Hold(agent, 1);
  // An input belongs to the connection it arrived on. Once the id differs, the poll discards it
  // without a question, although the script would have confirmed it.
  hub_->connection_id = "connection-2";
  hub_->handovers = {{.outcome = "handed_over"}};
  EXPECT_EQ(Poll(agent, "1:a"), std::nullopt);
  EXPECT_EQ(hub_->Count("ConfirmInputHandover:" + agent), 0u);

  Hold(agent, 2);
  hub_->LoseConnection();  // none subscribed without Start()
  attachments_->Start();
  // After Start the registry hears of the loss, and input 2 is not asked about any more.
  hub_->LoseConnection();
  EXPECT_EQ(Poll(agent, "1:a"), std::nullopt);
  EXPECT_EQ(hub_->Count("ConfirmInputHandover:" + agent), 0u);
}

TEST_F(ModAttachmentsTest, LinkAndUndeliveredAreFiledUnderTheAgentTheInputWentTo) {
  const std::string agent = AgentOf(kSession);
  const std::string other = AgentOf(kOtherSession);
  ASSERT_TRUE(Attach(kSession, "1:a").agent_id);
  Hold(agent, 1);
  hub_->handovers = {{.outcome = "handed_over"}};
  ASSERT_TRUE(Poll(agent, "1:a"));
  ASSERT_TRUE(Attach(kOtherSession, "1:a", agent).agent_id);
  // Keeps both reports queued, so that their agents can be compared before anything is sent.
  hub_->ready = false;
  // The process speaks as its new agent, but dispatch 1 was handed to the old one, and the
  // recorded hand-over decides. Dispatch 2 has no such record, so its report stays under the agent
  // the request names.
  EXPECT_TRUE(Drive(attachments_->Handovers().Link(other, std::string("1:a"), Dispatch(1), std::string(kSession), Dispatch(99))));
  EXPECT_TRUE(Drive(attachments_->Handovers().Undelivered(other, std::nullopt, Dispatch(2), true, "busy")));
  const std::vector<ModInputReport> queued = attachments_->queue().Snapshot();
  ASSERT_EQ(queued.size(), 2u);
  EXPECT_EQ(queued[0].agent_id, agent);
  EXPECT_EQ(queued[1].agent_id, other);
  EXPECT_TRUE(attachments_->Reported(Dispatch(1)));

  // The file holds the queue and the hand-over.
  ASSERT_TRUE(Drive(attachments_->TrySaveAsync()));
  const ModAttachmentFile file = ModAttachmentStore(Path(), clock_, Logger("t")).Load();
  EXPECT_EQ(file.reports, queued);
  EXPECT_NE(file.handed_over.Find(Dispatch(1).ToString()), nullptr);

  // A report the server took settles the hand-over.
  hub_->ready = true;
  Drive(attachments_->FlushReportsAsync(false));
  EXPECT_FALSE(attachments_->HandedOver(Dispatch(1)));
}

TEST_F(ModAttachmentsTest, ASilentPlugInLapsesAndItsHandOversBecomeUnconfirmed) {
  const std::string agent = AgentOf(kSession);
  ASSERT_TRUE(Attach(kSession, "1:a").agent_id);
  Hold(agent, 1);
  hub_->handovers = {{.outcome = "handed_over"}};
  ASSERT_TRUE(Poll(agent, "1:a"));
  attachments_->HandoverWritten(Dispatch(1));
  // The report of the lapse is sent but gets no answer, which must not keep the agent from being
  // unregistered.
  hub_->answers = {AttachedReportAnswer::kNoAnswer};

  // Thirty seconds of silence are still allowed; the one added below passes the limit.
  clock_.Advance(std::chrono::seconds(30));
  Drive(attachments_->SweepAsync());
  EXPECT_TRUE(attachments_->Holds(agent));

  CapturedLog log;
  clock_.Advance(std::chrono::seconds(1));
  Drive(attachments_->SweepAsync());
  EXPECT_FALSE(attachments_->Holds(agent));
  EXPECT_TRUE(log.Contains("Attached agent " + agent + " lapsed after 30s without a request"));
  // Retry is true here, unlike after a stop or detach: silence does not forbid the same process to
  // attach again.
  EXPECT_EQ(Poll(agent, "1:a"), (SteeringNextReply{.gone = "lapsed", .retry = true}));
  // The unconfirmed report went out before the agent was unregistered.
  ASSERT_FALSE(hub_->calls.empty());
  EXPECT_EQ(hub_->calls.back().method, "ReportInputUnconfirmed");
  EXPECT_EQ(hub_->Count("AgentUnregistered:" + agent), 1u);
}

TEST_F(ModAttachmentsTest, EndsWhileTheHubIsDownUnregisterOnTheFirstSweepAfter) {
  const std::string agent = AgentOf(kSession);
  ASSERT_TRUE(Attach(kSession, "1:a").agent_id);
  hub_->ready = false;
  // Ends the attachments while the server cannot be told. The unregistration stays owed across the
  // sweep with the hub down and goes out once, on the first sweep with it up.
  attachments_->EndAll();
  Drive(attachments_->SweepAsync());
  EXPECT_EQ(hub_->Count("AgentUnregistered"), 0u);
  hub_->ready = true;
  Drive(attachments_->SweepAsync());
  EXPECT_EQ(hub_->Count("AgentUnregistered:" + agent), 1u);
  EXPECT_EQ(Poll(agent, "1:a"), (SteeringNextReply{.gone = "steering_off", .retry = false}));
}

TEST_F(ModAttachmentsTest, ARestartRegistersTheStoredAttachmentsOnTheFirstSweep) {
  const std::string agent = AgentOf(kSession);
  const std::string other = AgentOf(kOtherSession);
  ASSERT_TRUE(Attach(kSession, "1:a").agent_id);
  ASSERT_TRUE(Attach(kOtherSession, "2:b").agent_id);
  ASSERT_TRUE(Drive(attachments_->TrySaveAsync()));

  // A hub of its own, so the counts below belong to the restarted registry alone.
  auto hub = MakeShared<ScriptedAttachedAgentHub>(clock_);
  // Answers go out in the order of the registrations. The checks count results and do not depend
  // on which of the two agents comes first.
  hub->registrations = {AgentRegisteredResponse::Accepted(),
                        AgentRegisteredResponse{.registered = false, .refused_reason = "session_not_owned"}};
  std::shared_ptr<ModAttachments> restarted = Make(hub);
  // The stored attachments are live as soon as the registry is built, but the server hears of them
  // only in the sweep.
  EXPECT_EQ(restarted->Live().size(), 2u);
  EXPECT_EQ(hub->Count("AgentRegisteredAcked"), 0u);
  CapturedLog log;
  Drive(restarted->SweepAsync());
  EXPECT_EQ(hub->Count("AgentRegisteredAcked"), 2u);
  EXPECT_EQ(restarted->Live().size(), 1u);
  // Only the accepted agent is reported as running; the refused one is dropped from the live list.
  EXPECT_EQ(hub->Count("AgentStatusChanged"), 1u);
  EXPECT_TRUE(log.Contains("refused by the server on reconnect: session_not_owned"));
  (void)agent;
  (void)other;

  // With steering off at the start, attachments are not restored.
  ASSERT_TRUE(consent_->TrySetSteering(false));
  EXPECT_TRUE(Make(MakeShared<ScriptedAttachedAgentHub>(clock_))->Live().empty());
}

}  // namespace
}  // namespace mod_attachments_test
}  // namespace drav
