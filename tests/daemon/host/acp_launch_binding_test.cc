/*
 * Drives StartAcpForwardingAsync and StartEnvelopeSourcedSessionAsync against a scripted server
 * and a runtime source backed by a real channel. BindingRig owns these pieces; a test scripts the
 * hub's answers, may queue an envelope, then calls Forward or ClaimFirst, and Settle where
 * background work still has to run. The hub writes its calls into one list of strings, so the
 * assertions check the order across bind, claim, batches and confirm as well as the arguments. The
 * agent's flags, the source's counters and the rig's failure list show the outcome.
 */
#include "daemon/host/acp_launch_binding.h"

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/async/bounded_channel.h"
#include "tests/core/async/await_in_test.h"
#include "tests/daemon/orchestrator/piece_runtime_fake.h"
#include "tests/support/captured_log.h"
#include "tests/support/launch_null_parts.h"
#include "tests/support/manual_clock.h"

namespace drav {
namespace {

namespace asio = boost::asio;
using testing_support::AwaitInTest;

// A runtime's transcript source: a real channel of envelopes.
class BindingSourceFake final : public IAcpTranscriptSource {
 public:
  explicit BindingSourceFake(asio::any_io_executor executor) : envelopes(std::move(executor), 100, ChannelFull::kDropOldest) {}
  std::optional<std::string> AcpSessionId() const override { return "acp-1"; }
  std::optional<std::string> Cwd() const override { return "/work/repo"; }
  std::optional<std::string> ResolvedModel() const override { return "model-x"; }
  bool Reopened() const override { return reopened; }
  asio::awaitable<std::optional<AcpEventEnvelope>> ReadEnvelopeAsync(CancelToken cancel) override {
    co_return co_await envelopes.ReadAsync(cancel);
  }
  std::optional<AcpEventEnvelope> TryReadEnvelope() override { return envelopes.TryRead(); }
  void ReleaseFirstTurn() override { ++released; }
  // Keeps each report instead of the last one, so comparing with a one-element list also proves
  // that the source was told exactly once.
  void ServerBindSettled(bool bound) override { settled.push_back(bound); }

  BoundedChannel<AcpEventEnvelope> envelopes;
  bool reopened = false;
  int released = 0;
  std::vector<bool> settled;
};

// The server: binds, probes, claims and acknowledges as scripted; a batch
// with nothing scripted is accepted whole.
class BindingHubFake final : public IAcpSessionBindHub, public IAcpTranscriptHub {
 public:
  asio::awaitable<Result<void>> AcpSessionStartedAsync(std::string agent_id, std::string vendor, std::string session,
                                                       std::string cwd, std::string model, CancelToken) override {
    // The fields are joined with slashes, so a working directory that starts with one shows as a
    // double slash: session acp-1 in /work/repo gives "acp-1//work/repo".
    calls.push_back("started:" + agent_id + "/" + vendor + "/" + session + "/" + cwd + "/" + model);
    co_return bind;
  }
  asio::awaitable<Result<AcpBatchAck>> SendAcpEventsAsync(std::string, std::string,
                                                          std::vector<AcpEventEnvelope> envelopes,
                                                          CancelToken) override {
    std::string seqs;
    for (const AcpEventEnvelope& envelope : envelopes) seqs += (seqs.empty() ? "" : ",") + std::to_string(envelope.seq);
    calls.push_back("events:[" + seqs + "]");
    // Scripted answers are used up in order, one per batch, and leave `accepted` untouched; once
    // they run out, answers come from `accepted` again.
    if (!acks.empty()) {
      Result<AcpBatchAck> next = acks.front();
      acks.pop_front();
      co_return next;
    }
    // The last envelope stands for the whole batch, which assumes ascending numbers. The maximum
    // keeps a resend from moving the count back: after 42, a batch ending in 41 is still answered
    // with 42. An empty batch changes nothing and reports the current number.
    if (!envelopes.empty()) accepted = std::max(accepted, envelopes.back().seq);
    co_return AcpBatchAck{.accepted_seq = accepted, .persisted_seq = accepted};
  }
  asio::awaitable<Result<AcpSourceClaimOutcome>> AcpSessionSourceClaimAsync(std::string agent_id, std::string session,
                                                                           CancelToken) override {
    calls.push_back("claim:" + agent_id + "/" + session);
    // Runs after the call is recorded and before the answer is given, which lets a test change the
    // rig's state while the launch is waiting for its claim.
    if (on_claim) on_claim();
    co_return claim;
  }
  void RegisterBinding(const std::string& agent_id, AcpBindInfo) override { calls.push_back("register:" + agent_id); }
  void RemoveBinding(const std::string& agent_id) override { calls.push_back("remove:" + agent_id); }
  asio::awaitable<Result<AcpLaunchConfirmOutcome>> ConfirmSessionLaunchAsync(std::string agent_id, std::string session,
                                                                            int64_t token, CancelToken) override {
    calls.push_back("confirm:" + agent_id + "/" + session + "/" + std::to_string(token));
    co_return AcpLaunchConfirmOutcome::kConfirmed;
  }

  Result<void> bind;
  std::deque<Result<AcpBatchAck>> acks;
  Result<AcpSourceClaimOutcome> claim = AcpSourceClaimOutcome{};
  std::function<void()> on_claim;
  int64_t accepted = -1;
  std::vector<std::string> calls;
};

// Members are built top to bottom and destroyed in reverse, so the order matters: the source and
// the agent take their executor from `io`, and the agent also takes `runtime`.
struct BindingRig {
  testing_support::ManualClock clock;
  asio::io_context io;
  Shared<BindingHubFake> hub = MakeShared<BindingHubFake>();
  Shared<BindingSourceFake> source = MakeShared<BindingSourceFake>(io.get_executor());
  Shared<testing_support::PieceRuntimeFake> runtime = MakeShared<testing_support::PieceRuntimeFake>();
  AgentInstance agent{io.get_executor(), AgentInstance::Launch{.id = "a1", .vendor = "cursor"}, runtime};
  AgentAcpTranscript transcript;
  bool in_table = true;
  std::vector<std::string> failures;

  // The agent's table entry and the failure steps of its launch, over the
  // rig's flag and list.
  class Steps final : public IEnvelopeLaunchFailure {
   public:
    // Holds a reference to the rig, so a Steps object must not be used after the rig is gone; the
    // rig's destructor drains the work that could still hold one.
    explicit Steps(BindingRig& rig) : rig_(rig) {}
    bool InTable() const override { return rig_.in_table; }
    void SetFailed() override { rig_.failures.push_back("failed"); }
    asio::awaitable<void> CleanupAsync() override { co_return; }
    asio::awaitable<void> ReportLaunchFailedAsync(std::string reason) override {
      rig_.failures.push_back(reason);
      co_return;
    }

   private:
    BindingRig& rig_;
  };
  class FailureText final : public ILaunchFailureText {
   public:
    std::string Describe(const Error& error) const override { return "launch_failed: " + error.message; }
  };

  ~BindingRig() {
    // The forwarder and the confirm loop end with the agent's ACP work.
    transcript.Cancel().Cancel();
    // An io_context that ran out of work is stopped, and poll would return at once without a
    // restart. Polling here, in the destructor's body, lets the cancelled coroutines finish while
    // the members they use still exist.
    io.restart();
    io.poll();
  }

  // The same hub object serves as transcript hub, forwarder hub and bind hub, which is what puts
  // the calls into one ordered list. Each call builds new context parts, but they share the rig's
  // io, clock and hub.
  AcpLaunchBindingContext Context() {
    return AcpLaunchBindingContext{
        .transcript = {.executor = io.get_executor(),
                       .clock = clock,
                       .hub = hub,
                       .forwarders = MakeAcpForwarderFactory(io.get_executor(), clock, hub, Logger("fwd")),
                       .repository = MakeShared<NoRepositoryFacts>(),
                       .logger = Logger("AgentOrchestrator")},
        .bind_hub = hub,
        .failure_text = MakeShared<FailureText>()};
  }
  AcpLaunchAgent Agent() { return {.agent = agent, .transcript = transcript, .presence = Failure()}; }
  Shared<Steps> Failure() { return MakeShared<Steps>(*this); }
  void Forward() {
    AwaitInTest(io, [](BindingRig* rig) -> asio::awaitable<bool> {
      co_await StartAcpForwardingAsync(rig->Context(), rig->Agent(), rig->source, "cursor");
      co_return true;
    }(this));
  }
  void ClaimFirst() {
    AwaitInTest(io, [](BindingRig* rig) -> asio::awaitable<bool> {
      co_await StartEnvelopeSourcedSessionAsync(rig->Context(), rig->Agent(), rig->source, rig->runtime, "cursor",
                                                rig->Failure());
      co_return true;
    }(this));
  }
  // Lets the forwarder and the confirm loop run what they can.
  void Settle() {
    io.restart();
    for (int turn = 0; turn < 50; ++turn) io.poll();
  }
};

// Leaves the sequence number unset: the numbers the tests see, such as 42 for a resumed session,
// are assigned on the way to the hub.
AcpEventEnvelope BindingEnvelope(std::string kind) {
  AcpEventEnvelope envelope;
  envelope.kind = std::move(kind);
  return envelope;
}

TEST(AcpLaunchBindingTest, AFreshSessionIsAnnouncedThenForwardedFromItsOpeningEnvelope) {
  BindingRig rig;
  rig.source->envelopes.TryWrite(BindingEnvelope("user_message"));
  rig.Forward();
  rig.Settle();
  // One envelope was queued but two batches arrive: number 0 is the opening envelope the
  // forwarding adds itself, and the queued user message becomes number 1. Registration comes after
  // the bind was accepted and before the first batch.
  EXPECT_EQ(rig.hub->calls, (std::vector<std::string>{"started:a1/cursor/acp-1//work/repo/model-x", "register:a1",
                                                      "events:[0]", "events:[1]"}));
  EXPECT_EQ(rig.agent.TranscriptBound(), true);
  EXPECT_EQ(rig.source->settled, std::vector<bool>{true});
  EXPECT_EQ(rig.agent.reopened_transcript.load(), ReopenedTranscript::kNone);
  EXPECT_EQ(rig.source->released, 0);
}

TEST(AcpLaunchBindingTest, AReopenedSessionContinuesWhereTheServerStandsOrStaysHeld) {
  {
    // The server holds 41 envelopes: numbering goes on at 42, and the held
    // first turn opens once the server accepted it.
    BindingRig rig;
    rig.source->reopened = true;
    // The probe gets the scripted answer; the batch after it falls through to `accepted`, which
    // moves from 41 to max(41, 42) = 42.
    rig.hub->accepted = 41;
    rig.hub->acks.push_back(AcpBatchAck{.accepted_seq = 41, .persisted_seq = 41});
    rig.source->envelopes.TryWrite(BindingEnvelope("assistant_text"));
    rig.Forward();
    EXPECT_EQ(rig.hub->calls, (std::vector<std::string>{"started:a1/cursor/acp-1//work/repo/model-x", "events:[]",
                                                        "register:a1", "events:[42]"}));
    EXPECT_EQ(rig.agent.reopened_transcript.load(), ReopenedTranscript::kAccepted);
    EXPECT_EQ(rig.source->released, 1);
    EXPECT_EQ(rig.agent.TranscriptBound(), true);
  }
  {
    testing_support::CapturedLog log;
    BindingRig rig;
    rig.source->reopened = true;
    rig.hub->acks.push_back(AcpBatchAck{.rejected = true});
    rig.Forward();
    EXPECT_EQ(rig.hub->calls, (std::vector<std::string>{"started:a1/cursor/acp-1//work/repo/model-x", "events:[]"}));
    EXPECT_EQ(rig.agent.reopened_transcript.load(), ReopenedTranscript::kRefused);
    EXPECT_EQ(rig.agent.TranscriptBound(), false);
    EXPECT_EQ(rig.source->released, 0) << "the first turn stays held";
    EXPECT_TRUE(log.Contains("The server records nothing of the ACP session agent a1 reopened"));
  }
  {
    // The server's binding ends before it accepted anything new.
    BindingRig rig;
    rig.source->reopened = true;
    // The first answer serves the probe and makes numbering continue at 42; the second rejects
    // that very batch. A successful probe alone must therefore not release the first turn or count
    // as accepted.
    rig.hub->acks = {AcpBatchAck{.accepted_seq = 41}, AcpBatchAck{.rejected = true}};
    rig.source->envelopes.TryWrite(BindingEnvelope("assistant_text"));
    rig.Forward();
    EXPECT_EQ(rig.hub->calls, (std::vector<std::string>{"started:a1/cursor/acp-1//work/repo/model-x", "events:[]",
                                                        "register:a1", "events:[42]"}));
    EXPECT_EQ(rig.agent.reopened_transcript.load(), ReopenedTranscript::kRefused);
    EXPECT_EQ(rig.agent.TranscriptBound(), false);
    EXPECT_EQ(rig.source->released, 0);
  }
}

TEST(AcpLaunchBindingTest, AFailedBindLeavesTheAgentRunningWithoutATranscript) {
  // A failed bind looks the same to the hub and the source in both runs; the difference is
  // `reopened_transcript`, which is kRefused for a reopened session and stays kNone for a new one.
  for (const bool reopened : {false, true}) {
    testing_support::CapturedLog log;
    BindingRig rig;
    rig.source->reopened = reopened;
    rig.hub->bind = Error::Make("acp_bind_rejected", "Server rejected the ACP bind for agent a1 (session acp-1)");
    rig.Forward();
    EXPECT_EQ(rig.hub->calls.size(), 1u);
    EXPECT_EQ(rig.agent.TranscriptBound(), false);
    EXPECT_EQ(rig.source->settled, std::vector<bool>{false});
    EXPECT_EQ(rig.transcript.Binding(), TranscriptBinding::kUnbound);
    EXPECT_EQ(rig.agent.reopened_transcript.load(), reopened ? ReopenedTranscript::kRefused : ReopenedTranscript::kNone);
    EXPECT_TRUE(log.Contains("ACP bind/forwarder setup failed for agent a1 — proceeding with no live transcript"));
  }
}

TEST(AcpLaunchBindingTest, AClaimFirstLaunchClaimsForwardsBeginsAndConfirms) {
  BindingRig rig;
  // An accepted number of -1 means the server holds nothing, so forwarding starts at 0. The token
  // 77 has to come back unchanged in the confirm call.
  rig.hub->claim = AcpSourceClaimOutcome{.outcome = AcpBindOutcome::kBound, .ownership_token = 77, .accepted_seq = -1};
  rig.ClaimFirst();
  rig.Settle();
  EXPECT_EQ(rig.runtime->actions, std::vector<std::string>{"first_turn"});
  EXPECT_EQ(rig.hub->calls,
            (std::vector<std::string>{"claim:a1/acp-1", "register:a1", "events:[0]", "confirm:a1/acp-1/77"}));
  EXPECT_TRUE(rig.failures.empty());
}

TEST(AcpLaunchBindingTest, AClaimFirstLaunchThatCannotClaimIsTornDown) {
  struct Case {
    const char* name;
    Result<AcpSourceClaimOutcome> claim;
    bool fail_first_turn;
    // The whole expected list in order, so a case also fails when a step is missing, repeated or
    // out of place.
    std::vector<std::string> failures;
    const char* log;
  };
  const std::vector<Case> cases = {
      {"claim failed", Error::Make("io", "hub gone"), false, {"failed", "launch_failed: hub gone"},
       "Source claim for agent a1 failed — tearing the launch down"},
      {"claim rejected", AcpSourceClaimOutcome{.outcome = AcpBindOutcome::kRejected}, false,
       {"failed", "Hosted session source claim rejected by the server"},
       "Source claim for agent a1 was rejected by the server"},
      {"first turn failed", AcpSourceClaimOutcome{.outcome = AcpBindOutcome::kBound, .accepted_seq = 5}, true,
       {"failed", "launch_failed: first turn failed"}, "ACP bind/forwarder setup failed for agent a1"},
  };
  for (const Case& c : cases) {
    testing_support::CapturedLog log;
    BindingRig rig;
    rig.hub->claim = c.claim;
    rig.runtime->fail_first_turn = c.fail_first_turn;
    rig.ClaimFirst();
    EXPECT_EQ(rig.failures, c.failures) << c.name;
    EXPECT_TRUE(log.Contains(c.log)) << c.name;
  }
}

TEST(AcpLaunchBindingTest, AClaimFirstLaunchWhoseAgentEndedMeanwhileBeginsNoTurn) {
  testing_support::CapturedLog log;
  BindingRig rig;
  rig.hub->claim = AcpSourceClaimOutcome{.outcome = AcpBindOutcome::kBound, .ownership_token = 1, .accepted_seq = -1};
  // The agent leaves the table while the claim is in flight, so a check made before the claim
  // would miss it; the launch has to look again once the answer arrives.
  rig.hub->on_claim = [&] { rig.in_table = false; };
  rig.ClaimFirst();
  rig.Settle();
  EXPECT_TRUE(rig.runtime->actions.empty());
  // The claim stays the sole call: no registration, batch or confirmation follows, and the empty
  // failure list shows that a finalized agent is not marked failed.
  EXPECT_EQ(rig.hub->calls, std::vector<std::string>{"claim:a1/acp-1"});
  EXPECT_TRUE(log.Contains("ACP bind for agent a1 resolved after the agent had already finalized"));
  EXPECT_TRUE(rig.failures.empty());
}

}  // namespace
}  // namespace drav
