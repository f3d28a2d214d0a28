#include "daemon/recording/server_recorder_transport.h"

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/async/event.h"
#include "core/signalr/hub_error.h"
#include "daemon/config/daemon_config.h"
#include "daemon/hub/daemon_hub.h"
#include "tests/support/bearer_report_doubles.h"
#include "tests/support/manual_clock.h"
#include "tests/support/recorder_doubles.h"
#include "tests/support/wait_until.h"
#include "tests/tools/test_server/hub_test_support.h"
#include "tools/test_server/test_hub_server.h"
#include "tools/test_server/test_recording_hub.h"

namespace drav {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::awaitable;
using test_server::CapabilityAnswer;
using test_server::CountMessages;
using test_server::RecordingAnswer;
using testing_support::WaitUntil;

constexpr char kToken[] = "recording-secret-token";
constexpr char kGuidSession[] = "{0E8F7D1C-3A2B-4C5D-9E8F-7A6B5C4D3E2F}";
constexpr char kGuidCanonical[] = "0e8f7d1c3a2b4c5d9e8f7a6b5c4d3e2f";

class ScriptedClaims final : public IRecordingClaimCheck {
 public:
  bool Keeps(const RecordingSource&) const override { return keeps.load(); }
  std::atomic<bool> keeps{true};
};

// What the recorders hear; called on the loop.
class HeardEvents final : public IRecorderTransportEvents {
 public:
  void OnStopRequested(const std::string& key, const std::string& reason) override {
    std::lock_guard lock(mutex);
    stops.push_back(key + ": " + reason);
  }
  void OnReconnected() override { ++reconnects; }
  std::vector<std::string> Stops() const {
    std::lock_guard lock(mutex);
    return stops;
  }

  mutable std::mutex mutex;
  std::vector<std::string> stops;
  std::atomic<int> reconnects{0};
};

RecordingSource Source(std::string session_id, std::optional<std::string> agent_id = std::nullopt) {
  return RecordingSource{.session_id = std::move(session_id),
                         .agent_id = std::move(agent_id),
                         .transcript_path = "/tmp/transcript.jsonl",
                         .vendor = "claude",
                         .cwd = "/tmp"};
}

TranscriptBatch Batch(std::string session_id, std::optional<std::vector<int32_t>> numbers,
                      std::optional<std::string> vendor = "claude") {
  TranscriptBatch batch{.session_id = std::move(session_id), .vendor = std::move(vendor)};
  if (numbers) {
    for (int32_t number : *numbers) batch.lines.push_back("{\"line\":" + std::to_string(number) + "}");
  } else {
    batch.lines.push_back("{}");
  }
  batch.line_numbers = std::move(numbers);
  return batch;
}

class ServerRecorderTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Start());
    config_.hub.server_url = server_.base_url() + "/";
  }
  void TearDown() override {
    if (!transport_) return;
    loop_.Run([&]() -> awaitable<void> { co_await transport_->DisposeAsync(); });
    loop_.Do([&] { transport_.reset(); });
  }

  // The recording connection as the daemon builds it, its waits on the
  // system clock; the transport's own waits on `clock`.
  void Make(const Clock& clock) {
    loop_.Do([&] {
      auto hub = DaemonHub::Build(loop_.executor(), config_, MakeShared<testing_support::FixedAccessToken>(kToken),
                                  MakeShared<testing_support::IgnoredBearerReports>(), SystemClock());
      transport_ = std::make_unique<ServerRecorderTransport>(loop_.executor(), std::move(hub), clock, lines_, claims_);
      transport_->Subscribe(heard_);
    });
  }

  template <typename T>
  std::future<T> Begin(awaitable<T> task) {
    return asio::co_spawn(loop_.executor(), std::move(task), asio::use_future);
  }
  template <typename T>
  T Await(std::future<T>& future) {
    EXPECT_EQ(future.wait_for(testing_support::kHubTestDeadline), std::future_status::ready);
    return future.get();
  }
  // The transport's calls with their arguments kept in the task's frame,
  // for tasks that run after the statement that began them.
  awaitable<Result<int32_t>> ConnectTask(RecordingSource source) {
    co_return co_await transport_->ConnectAsync(source, {});
  }
  awaitable<Result<int32_t>> SendTask(TranscriptBatch batch, CancelToken cancel = {}) {
    co_return co_await transport_->SendBatchAsync(batch, cancel);
  }
  awaitable<Result<void>> DetachTask(RecordingSource source) { co_return co_await transport_->DetachAsync(source, {}); }
  awaitable<Result<void>> DrainTask(RecordingSource source) {
    co_return co_await transport_->DrainCompleteAsync(source, {});
  }
  awaitable<Result<void>> TitleTask(std::string session_id, std::string title) {
    co_return co_await transport_->SendTitleAsync(session_id, title, {});
  }
  awaitable<Result<void>> UpdateTask(std::string session_id, GeneratedTitle title) {
    co_return co_await transport_->UpdateTitleAsync(session_id, title, {});
  }
  awaitable<bool> SilenceTask(std::string session_id) { co_return co_await transport_->SilenceAsync(session_id); }
  awaitable<Result<void>> CarryTask(std::string session_id, CarriedCall work) {
    co_return co_await transport_->Carrying(session_id, {}, std::move(work));
  }

  Result<int32_t> Connect(const RecordingSource& source) {
    auto future = Begin(ConnectTask(source));
    return Await(future);
  }
  Result<int32_t> Send(const TranscriptBatch& batch) {
    auto future = Begin(SendTask(batch));
    return Await(future);
  }
  Result<void> Detach(const RecordingSource& source) {
    auto future = Begin(DetachTask(source));
    return Await(future);
  }
  // Work that ends when the test says, with the outcome it gives.
  struct HeldWork {
    std::shared_ptr<std::optional<Result<void>>> outcome = std::make_shared<std::optional<Result<void>>>();
    std::shared_ptr<Event> done;
  };
  HeldWork Hold() {
    HeldWork work;
    loop_.Do([&] { work.done = std::make_shared<Event>(loop_.executor()); });
    return work;
  }
  std::future<Result<void>> Carry(const std::string& session_id, const HeldWork& work) {
    return Begin(CarryTask(session_id, [work]() -> awaitable<Result<void>> {
      co_await work.done->Wait();
      co_return **work.outcome;
    }));
  }
  void Release(const HeldWork& work, Result<void> outcome) {
    loop_.Do([&] {
      *work.outcome = std::move(outcome);
      work.done->Set();
    });
  }
  // Lets the loop finish what it has in hand.
  void Barrier() {
    loop_.Do([] {});
    loop_.Do([] {});
  }

  size_t Count(std::string_view target) const {
    return CountMessages(server_.Records(), signalr::MessageType::kInvocation, target);
  }
  bool WaitForCount(std::string_view target, size_t count) {
    return server_.WaitFor(
        [&](const test_server::ServerRecords& records) {
          return CountMessages(records, signalr::MessageType::kInvocation, target) >= count;
        },
        10s);
  }
  std::vector<std::string> RecordingTargets() const {
    std::vector<std::string> targets;
    for (const auto& received : server_.Records().messages) {
      if (received.message.type == signalr::MessageType::kInvocation && received.message.target.starts_with("Watcher")) {
        targets.push_back(received.message.target);
      }
    }
    return targets;
  }

  testing_support::ManualClock clock_;
  testing_support::FakeTime fake_time_;
  testing_support::LineLog lines_;
  ScriptedClaims claims_;
  HeardEvents heard_;
  test_server::TestHubServer server_;
  test_server::TestRecordingHub hub_{server_};
  DaemonConfig config_;
  testing_support::LoopThread loop_;
  std::unique_ptr<ServerRecorderTransport> transport_;
};

TEST_F(ServerRecorderTransportTest, ConnectRegistersTheSourceAsGivenAndTheBearerTravelsOnlyInItsHeader) {
  Make(clock_);
  const RecordingSource source = Source(kGuidSession, "Agent-7");
  ASSERT_EQ(ServerRecorderTransport::CanonicalKey(source), std::string(kGuidCanonical) + "-Agent-7");

  Result<int32_t> first = Connect(source);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(*first, 0);
  TranscriptBatch batch = Batch(kGuidSession, std::vector<int32_t>{0, 1, 2});
  batch.agent_id = "Agent-7";
  ASSERT_EQ(Send(batch).value(), 3);
  EXPECT_EQ(hub_.Lines(std::string(kGuidCanonical) + "-Agent-7").size(), 3u);
  // The server answers with the next line it lacks.
  EXPECT_EQ(Connect(source).value(), 3);

  const test_server::ServerRecords records = server_.Records();
  for (const auto& received : records.messages) {
    if (received.message.target != "WatcherConnect") continue;
    EXPECT_EQ(received.message.arguments, (std::vector<std::string>{"\"" + std::string(kGuidSession) + "\"",
                                                                    "\"Agent-7\""}));
  }
  ASSERT_EQ(records.upgrades.size(), 1u) << "one connection for every call";
  for (const auto& request : records.negotiations) {
    EXPECT_EQ(request.authorization, std::string("Bearer ") + kToken);
    EXPECT_EQ(request.target.find(kToken), std::string::npos) << request.target;
  }
  for (const auto& request : records.upgrades) {
    EXPECT_EQ(request.authorization, std::string("Bearer ") + kToken);
    EXPECT_EQ(request.target.find(kToken), std::string::npos) << request.target;
  }

  // A source whose claim is gone is not registered.
  claims_.keeps = false;
  Result<int32_t> refused = Connect(Source("s-lost"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ErrorReason::kIo);
  EXPECT_EQ(refused.error().message, "s-lost is no longer this daemon's to register");
  EXPECT_EQ(Count("WatcherConnect"), 2u);
}

TEST_F(ServerRecorderTransportTest, NothingConnectsBeforeTheFirstRecorderAndADetachWhileDownSendsNothing) {
  Make(clock_);
  EXPECT_TRUE(Detach(Source("s1")));
  Barrier();
  EXPECT_TRUE(server_.Records().negotiations.empty());
  EXPECT_FALSE(transport_->IsConnected());
}

TEST_F(ServerRecorderTransportTest, BatchResultsFollowTheVendorAndTheServersAnswer) {
  Make(clock_);
  ASSERT_TRUE(Connect(Source("s1")));

  struct Case {
    const char* name;
    TranscriptBatch batch;
    std::vector<RecordingAnswer> script;
    Result<int32_t> expected;
  };
  Error refused = Error::Make(signalr::HubReason::kServer,
                              "An unexpected error occurred invoking 'SendTranscriptBatch2' on the server.");
  const std::vector<Case> cases = {
      // The server's acknowledgement, not the batch, names the next line.
      {"cursor", Batch("s1", std::vector<int32_t>{5, 6}, "cursor"), {}, Result<int32_t>(0)},
      {"numbered", Batch("s2", std::vector<int32_t>{7, 8, 9}), {}, Result<int32_t>(10)},
      {"no vendor", Batch("s3", std::vector<int32_t>{3}, std::nullopt), {}, Result<int32_t>(4)},
      {"unnumbered", Batch("s4", std::nullopt), {}, Result<int32_t>(0)},
      {"server error", Batch("s5", std::vector<int32_t>{0}), {RecordingAnswer::kServerError}, Result<int32_t>(refused)},
  };
  for (const Case& c : cases) {
    hub_.ScriptBatches(c.script);
    Result<int32_t> sent = Send(c.batch);
    EXPECT_TRUE(sent == c.expected) << c.name << ": " << (sent ? "" : sent.error().message);
  }
  EXPECT_EQ(Count("SendTranscriptBatchAcked"), 1u);
  EXPECT_EQ(Count("SendTranscriptBatch2"), 4u);

  CanonicalTranscriptBatch canonical{.session_id = "s6", .vendor = "claude"};
  canonical.lines = {CanonicalBatchLine{.number = 0}, CanonicalBatchLine{.number = 1}};
  auto accepted = Begin(transport_->SendCanonicalBatchAsync(canonical, {}));
  EXPECT_EQ(Await(accepted).value(), (CanonicalSendResult{.next_line_number = 2, .unsupported = false}));
  hub_.ScriptCanonicalBatches({}, /*unsupported=*/true);
  auto unsupported = Begin(transport_->SendCanonicalBatchAsync(canonical, {}));
  EXPECT_EQ(Await(unsupported).value(), (CanonicalSendResult{.next_line_number = 0, .unsupported = true}));

  // Titles and the drain's end go out as the server expects them.
  auto title = Begin(TitleTask("s1", "Fix the parser"));
  ASSERT_TRUE(Await(title));
  GeneratedTitle generated{.result = "Parser fixed", .model = "small", .input_tokens = 5000000000,
                           .output_tokens = 2, .cache_read_tokens = 3, .cache_write_tokens = 4};
  auto update = Begin(UpdateTask("s1", generated));
  ASSERT_TRUE(Await(update));
  auto drained = Begin(DrainTask(Source("s1")));
  ASSERT_TRUE(Await(drained));
  for (const auto& received : server_.Records().messages) {
    const auto& args = received.message.arguments;
    if (received.message.target == "SendTitle") {
      EXPECT_EQ(args, (std::vector<std::string>{"\"s1\"", "\"Fix the parser\"", "null", "0", "0", "0", "0"}));
    } else if (received.message.target == "UpdateTitle") {
      EXPECT_EQ(args, (std::vector<std::string>{"\"s1\"", "\"Parser fixed\"", "\"small\"", "5000000000", "2", "3",
                                                "4"}));
    } else if (received.message.target == "WatcherDrainComplete") {
      EXPECT_EQ(args, (std::vector<std::string>{"\"s1\"", "null"}));
    }
  }
}

TEST_F(ServerRecorderTransportTest, AnUnansweredBatchFailsWithTheBoundOrTheClosedConnection) {
  Make(clock_);
  ASSERT_TRUE(Connect(Source("s1")));

  // Scripted at once: the server takes its answer after it recorded a call.
  hub_.ScriptBatches({RecordingAnswer::kNoAnswer, RecordingAnswer::kNoAnswer, RecordingAnswer::kNoAnswer});
  auto waited_out = Begin(SendTask(Batch("s1", std::vector<int32_t>{0})));
  ASSERT_TRUE(WaitForCount("SendTranscriptBatch2", 1));
  ASSERT_TRUE(WaitUntil([&] { return clock_.WaiterCount() == 1; }));
  clock_.Advance(44s);
  Barrier();
  EXPECT_EQ(waited_out.wait_for(0s), std::future_status::timeout);
  clock_.Advance(1s);
  Result<int32_t> late = Await(waited_out);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().code, ErrorReason::kTimeout);
  EXPECT_EQ(late.error().message, "The server did not answer a transcript batch within 45s.");

  // The caller's own cancellation passes as it is.
  CancelSource caller;
  auto cancelled = Begin(SendTask(Batch("s1", std::vector<int32_t>{1}), caller.Token()));
  ASSERT_TRUE(WaitForCount("SendTranscriptBatch2", 2));
  loop_.Do([&] { caller.Cancel(); });
  Result<int32_t> gave_up = Await(cancelled);
  ASSERT_FALSE(gave_up);
  EXPECT_TRUE(gave_up.error().IsCancelled()) << gave_up.error().message;

  auto cut = Begin(SendTask(Batch("s1", std::vector<int32_t>{2})));
  ASSERT_TRUE(WaitForCount("SendTranscriptBatch2", 3));
  server_.CloseConnections(std::nullopt, /*allow_reconnect=*/true);
  Result<int32_t> closed = Await(cut);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().code, ErrorReason::kIo);
  EXPECT_EQ(closed.error().message,
            "The connection closed under a transcript batch: Invocation canceled due to the underlying connection "
            "being closed.");
}

TEST_F(ServerRecorderTransportTest, ASilencedSessionSendsNothingMore) {
  Make(clock_);
  ASSERT_TRUE(Connect(Source("s-quiet")));
  auto silenced = Begin(SilenceTask("s-quiet"));
  EXPECT_TRUE(Await(silenced));
  auto again = Begin(SilenceTask("s-quiet"));
  EXPECT_TRUE(Await(again));

  const std::string refusal = "Recording of session s-quiet has been stopped for good.";
  std::vector<std::pair<const char*, std::future<Result<void>>>> refused;
  auto as_void = [](awaitable<Result<int32_t>> call) -> awaitable<Result<void>> {
    Result<int32_t> result = co_await std::move(call);
    if (!result) co_return result.error();
    co_return Result<void>();
  };
  refused.emplace_back("connect", Begin(as_void(ConnectTask(Source("s-quiet", "a1")))));
  refused.emplace_back("batch", Begin(as_void(SendTask(Batch("s-quiet", std::nullopt)))));
  refused.emplace_back("title", Begin(TitleTask("s-quiet", "A title")));
  refused.emplace_back("drain complete", Begin(DrainTask(Source("s-quiet"))));
  refused.emplace_back("carried", Begin(CarryTask("s-quiet", []() -> awaitable<Result<void>> {
    ADD_FAILURE() << "a silenced session's work ran";
    co_return Result<void>();
  })));
  for (auto& [name, future] : refused) {
    Result<void> result = Await(future);
    ASSERT_FALSE(result) << name;
    EXPECT_EQ(result.error().code, ErrorReason::kInvalidOperation) << name;
    EXPECT_EQ(result.error().message, refusal) << name;
  }
  EXPECT_EQ(Count("WatcherConnect"), 1u);
  EXPECT_EQ(Count("SendTranscriptBatch2") + Count("SendTitle") + Count("WatcherDrainComplete"), 0u);
  // The silence covers every spelling of the session; a detach still goes.
  EXPECT_TRUE(Detach(Source("s-quiet")));
  EXPECT_EQ(Count("WatcherDetach"), 1u);
}

TEST_F(ServerRecorderTransportTest, SilencingAnswersWhetherTheServerAnsweredEveryCallInFlight) {
  Make(clock_);
  ASSERT_TRUE(Connect(Source("s0")));
  struct Case {
    const char* session;
    Result<void> outcome;
    bool answered;
  };
  const std::vector<Case> cases = {
      {"s-ok", Result<void>(), true},
      {"s-refused", Error::Make(signalr::HubReason::kServer, "the server said no"), true},
      {"s-failed", Error::Make(ErrorReason::kIo, "the post was cut"), false},
  };
  for (const Case& c : cases) {
    HeldWork work = Hold();
    auto carried = Carry(c.session, work);
    auto silenced = Begin(SilenceTask(c.session));
    Barrier();
    EXPECT_EQ(silenced.wait_for(0s), std::future_status::timeout) << c.session;
    Release(work, c.outcome);
    EXPECT_TRUE(Await(carried) == c.outcome) << c.session;
    EXPECT_EQ(Await(silenced), c.answered) << c.session;
    // The answer stands.
    auto again = Begin(SilenceTask(c.session));
    EXPECT_EQ(Await(again), c.answered) << c.session;
  }

  // One call answered and a batch cut by the closed connection: no. The
  // silenced session alone keeps the connection up while they are in flight.
  HeldWork work = Hold();
  auto carried = Carry(kGuidSession, work);
  hub_.ScriptBatches({RecordingAnswer::kNoAnswer});
  auto batch = Begin(SendTask(Batch(kGuidCanonical, std::vector<int32_t>{0})));
  ASSERT_TRUE(WaitForCount("SendTranscriptBatch2", 1));
  auto silenced = Begin(SilenceTask(kGuidSession));
  ASSERT_TRUE(Detach(Source("s0")));
  Barrier();
  EXPECT_TRUE(transport_->IsConnected());
  EXPECT_EQ(server_.Records().open_connections.size(), 1u);
  Release(work, Result<void>());
  EXPECT_TRUE(Await(carried));
  server_.CloseConnections(std::nullopt, /*allow_reconnect=*/false);
  EXPECT_FALSE(Await(batch));
  EXPECT_FALSE(Await(silenced));
  // Once they settled nothing wants the connection: it stays down.
  ASSERT_TRUE(WaitUntil([&] { return !transport_->IsConnected(); }));
}

TEST_F(ServerRecorderTransportTest, TheCapabilityAnswerIsAskedOncePerConnectionAndShared) {
  Make(clock_);
  ASSERT_TRUE(Connect(Source("s1")));
  auto first = Begin(transport_->SupportsCanonicalAsync({}));
  auto second = Begin(transport_->SupportsCanonicalAsync({}));
  EXPECT_TRUE(Await(first).value());
  EXPECT_TRUE(Await(second).value());
  auto third = Begin(transport_->SupportsCanonicalAsync({}));
  EXPECT_TRUE(Await(third).value());
  EXPECT_EQ(Count("IngestCapabilities"), 1u);

  struct Case {
    CapabilityAnswer answer;
    bool takes;
    bool logged;
  };
  const std::vector<Case> cases = {
      {CapabilityAnswer::kRawOnly, false, false},
      {CapabilityAnswer::kUnknownMethod, false, false},
      {CapabilityAnswer::kNoAnswer, false, true},
      {CapabilityAnswer::kCanonical, true, false},
  };
  size_t asked = 1;
  int reconnects = 0;
  for (const Case& c : cases) {
    // A new connection asks again (a loss after 30 s up is restarted at
    // once).
    hub_.SetCapabilities(c.answer);
    clock_.Advance(ServerRecorderTransport::kStableConnection);
    server_.CloseConnections(std::nullopt, /*allow_reconnect=*/false);
    ASSERT_TRUE(WaitUntil([&] { return heard_.reconnects.load() == reconnects + 1; }));
    ++reconnects;
    const size_t lines_before = lines_.Count("Could not ask the server whether it takes canonical batches");
    auto answer = Begin(transport_->SupportsCanonicalAsync({}));
    ASSERT_TRUE(WaitForCount("IngestCapabilities", ++asked));
    if (c.answer == CapabilityAnswer::kNoAnswer) {
      ASSERT_TRUE(WaitUntil([&] { return clock_.WaiterCount() == 1; }));
      clock_.Advance(ServerRecorderTransport::kCapabilityBound);
    }
    EXPECT_EQ(Await(answer).value(), c.takes);
    auto shared = Begin(transport_->SupportsCanonicalAsync({}));
    EXPECT_EQ(Await(shared).value(), c.takes);
    EXPECT_EQ(Count("IngestCapabilities"), asked);
    EXPECT_EQ(lines_.Count("Could not ask the server whether it takes canonical batches; sending raw lines: ") -
                  lines_before,
              c.logged ? 1u : 0u);
  }
}

TEST_F(ServerRecorderTransportTest, AConnectWaitsBehindEveryDetachOfItsSource) {
  Make(clock_);
  const RecordingSource source = Source(kGuidSession);
  ASSERT_TRUE(Connect(source));
  hub_.HoldDetaches(true);
  auto first = Begin(transport_->DetachAsync(source, {}));
  // The same source in its canonical spelling.
  auto second = Begin(DetachTask(Source(kGuidCanonical)));
  auto connect = Begin(transport_->ConnectAsync(source, {}));
  ASSERT_TRUE(WaitForCount("WatcherDetach", 1));
  Barrier();
  EXPECT_EQ(Count("WatcherDetach"), 1u);
  EXPECT_EQ(Count("WatcherConnect"), 1u);

  ASSERT_TRUE(WaitUntil([&] { return hub_.ReleaseDetach(); }));
  EXPECT_TRUE(Await(first));
  ASSERT_TRUE(WaitForCount("WatcherDetach", 2));
  Barrier();
  EXPECT_EQ(Count("WatcherConnect"), 1u);
  ASSERT_TRUE(WaitUntil([&] { return hub_.ReleaseDetach(); }));
  EXPECT_TRUE(Await(second));
  EXPECT_TRUE(Await(connect));
  EXPECT_EQ(RecordingTargets(),
            (std::vector<std::string>{"WatcherConnect", "WatcherDetach", "WatcherDetach", "WatcherConnect"}));

  // A detach that fails holds a connect back only until it has failed.
  auto failing = Begin(transport_->DetachAsync(source, {}));
  ASSERT_TRUE(WaitForCount("WatcherDetach", 3));
  auto after = Begin(transport_->ConnectAsync(source, {}));
  Barrier();
  EXPECT_EQ(Count("WatcherConnect"), 2u);
  const std::string refusal = "An unexpected error occurred invoking 'WatcherDetach' on the server.";
  ASSERT_TRUE(WaitUntil([&] { return hub_.ReleaseDetach(refusal); }));
  Result<void> detach_failed = Await(failing);
  ASSERT_FALSE(detach_failed);
  EXPECT_EQ(detach_failed.error().message, refusal);
  EXPECT_TRUE(Await(after));
  EXPECT_EQ(Count("WatcherConnect"), 3u);
}

TEST_F(ServerRecorderTransportTest, StopSourceReachesTheRecorderOfARegisteredKeyOnly) {
  Make(clock_);
  const RecordingSource source = Source(kGuidSession, "Agent-7");
  ASSERT_TRUE(Connect(source));
  ASSERT_TRUE(Connect(Source("s-gone")));
  ASSERT_TRUE(Detach(Source("s-gone")));

  server_.InvokeClient("StopWatcher", {"\"any\""});
  hub_.SendStopSource("s-never", "disabled");
  hub_.SendStopSource("s-gone", "disabled");
  hub_.SendStopSource(std::string(kGuidCanonical) + "-Agent-7", "disabled by a person");
  ASSERT_TRUE(WaitUntil([&] { return !heard_.Stops().empty(); }));
  Barrier();
  EXPECT_EQ(heard_.Stops(), (std::vector<std::string>{source.Key() + ": disabled by a person"}));
  EXPECT_TRUE(transport_->IsConnected());

  // An unsubscribed recorder hears nothing more.
  loop_.Do([&] { transport_->Unsubscribe(heard_); });
  hub_.SendStopSource(std::string(kGuidCanonical) + "-Agent-7", "again");
  ASSERT_TRUE(Connect(Source("s-sync")));  // the stop was handled before this answer
  Barrier();
  EXPECT_EQ(heard_.Stops().size(), 1u);
}

TEST_F(ServerRecorderTransportTest, FailedStartsAreRetriedOnTheDoublingLadder) {
  Make(fake_time_);
  server_.RefuseToken(kToken);
  // A silenced session's work in flight keeps the connection wanted after
  // the connect gave up.
  HeldWork work = Hold();
  auto carried = Carry("s-ladder", work);
  auto silenced = Begin(SilenceTask("s-ladder"));
  auto connect = Begin(ConnectTask(Source("s-ladder-2")));
  Result<int32_t> connected = Await(connect);
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error().code, ErrorReason::kTimeout);
  ASSERT_TRUE(WaitUntil([&] { return lines_.Count("Recording connection failed: ") >= 9; }));
  Release(work, Result<void>());
  EXPECT_TRUE(Await(silenced));
  Barrier();

  std::vector<std::chrono::milliseconds> delays;
  loop_.Do([&] {
    for (std::chrono::milliseconds wait : fake_time_.waits) {
      if (wait != ServerRecorderTransport::kConnectionWait) delays.push_back(wait);
    }
  });
  ASSERT_GE(delays.size(), 8u);
  delays.resize(8);
  EXPECT_EQ(delays, (std::vector<std::chrono::milliseconds>{1s, 2s, 4s, 8s, 16s, 30s, 30s, 30s}));
  EXPECT_EQ(lines_.Lines().front(), "Recording connection failed: Response status code does not indicate success: 401.");
  EXPECT_EQ(heard_.reconnects.load(), 0);
  for (const std::string& line : lines_.Lines()) EXPECT_EQ(line.find(kToken), std::string::npos) << line;
}

TEST_F(ServerRecorderTransportTest, ALostConnectionIsRestartedAtOnceOnlyWhenItHadStayedUpThirtySeconds) {
  Make(clock_);
  ASSERT_TRUE(Connect(Source("s1")));
  ASSERT_EQ(clock_.WaiterCount(), 0u);

  // Up 40 s: restarted at once, without the clock moving.
  clock_.Advance(40s);
  server_.CloseConnections("going away", /*allow_reconnect=*/false);
  ASSERT_TRUE(WaitUntil([&] { return server_.Records().upgrades.size() == 2; }));
  ASSERT_TRUE(WaitUntil([&] { return heard_.reconnects.load() == 1; }));
  EXPECT_EQ(lines_.Count("Recording connection closed: "), 1u);

  // Up 10 s: the loop waits out the current delay (1 s) first.
  clock_.Advance(10s);
  server_.CloseConnections(std::nullopt, /*allow_reconnect=*/false);
  ASSERT_TRUE(WaitUntil([&] { return clock_.WaiterCount() == 1; }));
  EXPECT_EQ(server_.Records().upgrades.size(), 2u);
  clock_.Advance(1s);
  ASSERT_TRUE(WaitUntil([&] { return server_.Records().upgrades.size() == 3; }));
  ASSERT_TRUE(WaitUntil([&] { return heard_.reconnects.load() == 2; }));
}

TEST_F(ServerRecorderTransportTest, ReconnectedIsRaisedAfterARestartNeverAfterAFirstStart) {
  Make(clock_);
  // A restart asked while the connection is down is dropped.
  loop_.Do([&] { transport_->Restart(); });
  ASSERT_TRUE(Connect(Source("s1")));
  Barrier();
  EXPECT_EQ(server_.Records().upgrades.size(), 1u);
  EXPECT_EQ(heard_.reconnects.load(), 0);

  // A changed sign-in restarts a connection that is up.
  loop_.Do([&] { transport_->RestartLink(); });
  ASSERT_TRUE(WaitUntil([&] { return heard_.reconnects.load() == 1; }));
  EXPECT_EQ(server_.Records().upgrades.size(), 2u);
  EXPECT_TRUE(transport_->IsConnected());

  // Once nothing wants it the connection stops; the next start is a first
  // start again.
  ASSERT_TRUE(Detach(Source("s1")));
  ASSERT_TRUE(WaitUntil([&] { return !transport_->IsConnected(); }));
  ASSERT_TRUE(Connect(Source("s2")));
  EXPECT_EQ(server_.Records().upgrades.size(), 3u);
  Barrier();
  EXPECT_EQ(heard_.reconnects.load(), 1);
}

}  // namespace
}  // namespace drav
