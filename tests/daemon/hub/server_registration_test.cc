// The daemon's registration on the control hub, against the loopback test
// server: DaemonConnect's shape, the refusals, the order across a drop, the
// accounts catch-up, the capability updates and the recording question.

#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <limits>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include "core/async/await_all.h"
#include "core/config/machine_id.h"
#include "daemon/hub/daemon_registration.h"
#include "daemon/hub/server_connection.h"
#include "tests/daemon/hub/hub_test_fixture.h"
#include "tests/support/no_agents_registration_source.h"

namespace drav {
namespace {

using namespace std::chrono_literals;
using signalr::MessageType;
using test_server::CountMessages;
using test_server::ServerRecords;
using testing_support::kHubTestDeadline;
using testing_support::ScriptedSteering;
using testing_support::TestRequestAnswerers;
using testing_support::WaitUntil;

class ServerRegistrationTest : public testing_support::HubConnectionTest {
 protected:
  void SetUp() override {
    HubConnectionTest::SetUp();
    config_.hub.name = "reg";
    config_.hub.daemon_epoch = "epoch-1";
    char pattern[] = "/tmp/drav-registration-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    config_.paths.config_root = ConfigRoot((root_ / "config").string());
  }
  void TearDown() override {
    HubConnectionTest::TearDown();
    std::filesystem::remove_all(root_);
  }

  size_t CountLines(std::string_view fragment) const {
    size_t lines = 0;
    for (const auto& text : log_.Texts()) lines += text.find(fragment) != std::string::npos;
    return lines;
  }

  std::future<Result<void>> StartConnect(CancelToken stopping = {}) {
    return boost::asio::co_spawn(loop_.executor(), connection_->ConnectAsync(std::move(stopping), answerers_),
                                 boost::asio::use_future);
  }

  size_t Count(std::string_view target) const { return CountMessages(server_.Records(), MessageType::kInvocation, target); }

  bool WaitForCount(std::string_view target, size_t count) const {
    return server_.WaitFor(
        [&](const ServerRecords& r) { return CountMessages(r, MessageType::kInvocation, target) >= count; },
        kHubTestDeadline);
  }

  // The arguments of every invocation of `target`, parsed.
  std::vector<boost::json::value> Arguments(std::string_view target) const {
    std::vector<boost::json::value> out;
    for (const auto& m : server_.Records().messages) {
      if (m.message.type == MessageType::kInvocation && m.message.target == target) {
        out.push_back(boost::json::parse(m.message.arguments.at(0)));
      }
    }
    return out;
  }

  std::filesystem::path root_;
};

TEST_F(ServerRegistrationTest, RegistersOnceConnectedWithTheFullRecord) {
  Connect();
  EXPECT_TRUE(log_.Contains("Connected and registered as 'reg'"));
  loop_.Do([&] { EXPECT_TRUE(connection_->Ready()); });
  const auto sent = Arguments("DaemonConnect");
  ASSERT_EQ(sent.size(), 1u);
  const boost::json::object& record = sent[0].as_object();
  EXPECT_EQ(record.size(), 46u);
  EXPECT_EQ(record.at("name"), "reg");
  EXPECT_EQ(record.at("epoch"), "epoch-1");
  EXPECT_EQ(record.at("supports_sequenced_commands"), true);
  EXPECT_EQ(record.at("eval_protocol_version"), 2);
  EXPECT_EQ(record.at("recordless_survivors_impossible"), false);
  // Without a token that applies, the capabilities are null, not [].
  EXPECT_TRUE(record.at("capabilities").is_null());
  EXPECT_EQ(record.at("headless_vendors"), boost::json::array());
  EXPECT_EQ(record.at("live_agent_ids"), boost::json::array());
  EXPECT_TRUE(record.at("live_agents").is_null());
  EXPECT_TRUE(record.at("active_count").is_null());
  // The machine id is the configuration root's, created on first use.
  const MachineIdRead stored = MachineId(*config_.paths.config_root).Read();
  ASSERT_TRUE(stored.id);
  EXPECT_EQ(std::string(record.at("machine_id").as_string()), *stored.id);
  const std::string platform(record.at("platform").as_string());
  EXPECT_TRUE(platform.starts_with("Linux ")) << platform;
  EXPECT_TRUE(platform.ends_with(" X64") || platform.ends_with(" Arm64")) << platform;
}

TEST_F(ServerRegistrationTest, ANameInUseRefusalIsRaisedOnceAndEndsTheAttempts) {
  server_.ScriptRegistration(0, std::string(test_server::kNameInUseRefusal));
  MakeConnection(server_.base_url(), &manual_clock_);
  auto observer = std::make_shared<testing_support::CountingLinkObserver>();
  loop_.Do([&] { connection_->Observe(observer); });
  std::future<Result<void>> connected = StartConnect();
  ASSERT_EQ(connected.wait_for(kHubTestDeadline), std::future_status::ready);
  const Result<void> result = connected.get();
  ASSERT_FALSE(result);
  EXPECT_TRUE(IsNameInUse(result.error()));
  manual_clock_.Advance(1h);  // nothing waits to try again
  loop_.Do([] {});
  EXPECT_EQ(Count("DaemonConnect"), 1u);
  EXPECT_EQ(observer->name_in_use, 1);
  EXPECT_EQ(CountLines("Daemon name 'reg' is already in use"), 1u);
  loop_.Do([&] { EXPECT_FALSE(connection_->Ready()); });
}

// Any other refusal is an ordinary failed attempt, retried on the ladder;
// the hub stays connected meanwhile and is not started twice.
TEST_F(ServerRegistrationTest, OtherRefusalsAreRetriedOnTheLadder) {
  size_t round = 0;
  for (const std::string& refusal :
       {std::string("HubException: database unavailable"), test_server::UnknownMethodError("DaemonConnect")}) {
    SCOPED_TRACE(refusal);
    ++round;
    // The Codex transport this registration carries: a refusal records it
    // as not told, and the status streams hear of it.
    const int64_t generation = 10 + static_cast<int64_t>(round);
    config_.live().Advertise({}, CodexTransportResolution{.generation = generation});
    const uint64_t status_before = status_->Version();
    test_server::TestHubServer server;
    ASSERT_TRUE(server.Start());
    server.ScriptRegistration(0, refusal);
    testing_support::ManualClock clock;
    std::shared_ptr<ServerConnection> connection;
    config_.hub.server_url = server.base_url();
    loop_.Do([&] {
      connection = std::make_shared<ServerConnection>(
          loop_.executor(), config_, status_, *agents_, *disabled_sessions_, headless_vendors_, clock,
          testing_support::HubCredentials(config_, clock, status_), testing_support::RunEventsPostedBy());
    });
    auto connected =
        boost::asio::co_spawn(loop_.executor(), connection->ConnectAsync({}, answerers_), boost::asio::use_future);
    ASSERT_TRUE(WaitUntil([&] { return CountLines("Connection attempt 1 failed (") == round && clock.WaiterCount() > 0; }));
    // The hub's keep-alive waits on this clock too, so a waiter alone does
    // not show the retry's wait: the step that logged the failure goes on to
    // it on the loop, and is over once the loop runs the next handler.
    loop_.Do([] {});
    EXPECT_EQ(config_.live().CodexRegistrationFailedGeneration(), generation);
    EXPECT_GT(status_->Version(), status_before);
    server.ScriptRegistration(0, std::nullopt);
    clock.Advance(1s);
    ASSERT_EQ(connected.wait_for(kHubTestDeadline), std::future_status::ready);
    EXPECT_TRUE(connected.get());
    ASSERT_NE(config_.live().AcknowledgedCodex(), nullptr);
    EXPECT_EQ(config_.live().AcknowledgedCodex()->generation, generation);
    EXPECT_EQ(server.Records().handshakes, 1u);
    EXPECT_EQ(CountMessages(server.Records(), MessageType::kInvocation, "DaemonConnect"), 2u);
    loop_.Run([&]() -> boost::asio::awaitable<void> { co_await connection->DisposeAsync(); });
    loop_.Do([&] { connection.reset(); });
  }
}

// A capability update the server fails is not applied, and records the
// carried Codex transport as not told until a registration tells it; a
// refused-as-unknown method does not.
TEST_F(ServerRegistrationTest, AFailedCapabilityUpdateRecordsTheCodexTransportAsNotTold) {
  server_.AnswerInvocations("DaemonUpdateCapabilities", [](const signalr::HubMessage&) {
    return test_server::InvocationAnswer{.error = std::string("HubException: store unavailable")};
  });
  Connect();
  config_.live().Advertise({}, CodexTransportResolution{.generation = 7});
  const uint64_t before = status_->Version();
  const Result<bool> update = loop_.Run(
      [&]() -> boost::asio::awaitable<Result<bool>> { co_return co_await connection_->registration().TryUpdateCapabilitiesAsync(); });
  ASSERT_TRUE(update);
  EXPECT_FALSE(*update);
  EXPECT_EQ(config_.live().CodexRegistrationFailedGeneration(), 7);
  EXPECT_GT(status_->Version(), before);
}

// Disposal runs its three steps in order, each even when an earlier one
// failed, and only once.
class RecordingPoster final : public IAgentRunEventPoster {
 public:
  explicit RecordingPoster(std::function<bool()> hub_connected) : hub_connected_(std::move(hub_connected)) {}
  boost::asio::awaitable<Result<void>> PostDirectAsync(std::string, AgentRunEvent) override {
    co_return Result<void>();
  }
  boost::asio::awaitable<void> WaitStoppedAsync() override {
    steps.push_back("wait-stopped");
    throw std::runtime_error("the posting loop faulted");
    co_return;
  }
  void Dispose() override { steps.push_back(hub_connected_() ? "dispose(hub up)" : "dispose(hub down)"); }
  std::vector<std::string> steps;

 private:
  std::function<bool()> hub_connected_;
};

TEST_F(ServerRegistrationTest, DisposalRunsItsStepsInOrderPastAFailingOne) {
  auto poster = MakeShared<RecordingPoster>([this] { return connection_->registration().IsConnected(); });
  run_event_poster_ = poster;
  Connect();
  for (int i = 0; i < 2; ++i) {
    loop_.Run([&]() -> boost::asio::awaitable<void> { co_await connection_->DisposeAsync(); });
  }
  loop_.Do([&] {
    EXPECT_EQ(poster->steps, (std::vector<std::string>{"wait-stopped", "dispose(hub up)"}));
    EXPECT_TRUE(connection_->reports().agent_run_events().Completed());
    connection_->reports().agent_run_events().Enqueue("a1", AgentRunHeartbeat{});
    EXPECT_EQ(connection_->reports().agent_run_events().Count(), 0u);
    EXPECT_EQ(connection_->hub().state(), signalr::HubConnectionState::kDisconnected);
  });
  EXPECT_EQ(CountLines("ServerConnection dispose step 'event-processor' failed; continuing shutdown"), 1u);
  EXPECT_EQ(CountLines("SignalR connection closed"), 0u) << "a close during disposal does not reconnect";
}

// A drop: the loss is raised once, the daemon is not ready until it has
// registered again on the new connection, and Registered follows each
// registration.
TEST_F(ServerRegistrationTest, ADropLosesTheRegistrationUntilTheNextDaemonConnect) {
  server_.ScriptRegistration(0, std::nullopt);
  // Held weakly by the connection, which raises its loss again when the
  // fixture closes it, after this body's observer is gone.
  auto observer = std::make_shared<testing_support::CountingLinkObserver>();
  std::atomic<int>& lost = observer->lost;
  std::atomic<int>& registered = observer->registered;
  MakeConnection(server_.base_url());
  loop_.Do([&] { connection_->Observe(observer); });
  ASSERT_TRUE(StartConnect().get());
  EXPECT_EQ(registered, 1);
  // The next registration is held by the server until the test lets it go.
  server_.AnswerInvocations("DaemonConnect", [](const signalr::HubMessage&) { return std::nullopt; });
  server_.DropConnections();
  ASSERT_TRUE(WaitForCount("DaemonConnect", 2));
  loop_.Do([&] {
    EXPECT_EQ(lost, 1);
    EXPECT_EQ(connection_->hub().state(), signalr::HubConnectionState::kConnected);
    EXPECT_FALSE(connection_->Ready());
    EXPECT_EQ(registered, 1);
  });
  // An unanswered registration is not one: a drop again, and this time the
  // server answers.
  server_.ScriptRegistration(0, std::nullopt);
  server_.DropConnections();
  ASSERT_TRUE(WaitUntil([&] { return registered == 2; }));
  loop_.Do([&] { EXPECT_TRUE(connection_->Ready()); });
  EXPECT_EQ(lost, 2);
  EXPECT_EQ(Count("DaemonConnect"), 3u);
  EXPECT_TRUE(log_.Contains("Reconnected to server, re-registering daemon"));
}

// The accounts go again after registering only when they changed since
// DaemonConnect carried them.
TEST_F(ServerRegistrationTest, AccountsFollowTheRegistrationOnlyWhenChanged) {
  std::atomic<int> reads = 0;
  std::atomic<bool> change_after_connect = false;
  MakeConnection(server_.base_url());
  loop_.Do([&] {
    scripted_agents_.accounts = [&]() -> std::optional<AccountsSnapshotDto> {
      const int read = ++reads;
      const bool changed = change_after_connect && read % 2 == 0;
      return AccountsSnapshotDto{.host_id = "h", .revision = changed ? 2 : 1};
    };
  });
  ASSERT_TRUE(StartConnect().get());
  EXPECT_EQ(Count("AccountsChanged"), 0u);
  change_after_connect = true;
  server_.DropConnections();
  ASSERT_TRUE(WaitForCount("AccountsChanged", 1));
  const auto sent = Arguments("AccountsChanged");
  EXPECT_EQ(sent.back().as_object().at("revision"), 2);
}

// An accounts snapshot that cannot be written does not keep the daemon from
// registering: DaemonConnect goes with "accounts": null and one warning.
TEST_F(ServerRegistrationTest, UnwritableAccountsRegisterWithoutThem) {
  MakeConnection(server_.base_url());
  loop_.Do([&] {
    scripted_agents_.accounts = []() -> std::optional<AccountsSnapshotDto> {
      UsageWindowDto window{.limit_id = "5h", .window_minutes = 300,
                            .used_percent = std::numeric_limits<double>::quiet_NaN()};
      AccountViewDto account{.id = "a", .vendor = "claude", .reading = AccountReadingDto{.windows = {window}}};
      return AccountsSnapshotDto{.host_id = "h", .revision = 1, .accounts = {account}};
    };
  });
  std::future<Result<void>> connected = StartConnect();
  // A withheld registration never reaches the server.
  ASSERT_TRUE(WaitForCount("DaemonConnect", 1));
  ASSERT_TRUE(connected.get());
  const auto sent = Arguments("DaemonConnect");
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_TRUE(sent[0].as_object().contains("accounts"));
  EXPECT_TRUE(sent[0].as_object().at("accounts").is_null());
  EXPECT_EQ(CountLines("The accounts snapshot cannot be written"), 1u) << ::testing::PrintToString(log_.Texts());
}

TEST_F(ServerRegistrationTest, CapabilityUpdatesFallBackToRegistration) {
  struct Case {
    const char* name;
    std::optional<test_server::InvocationAnswer> answer;
    bool applied;
    // After one update and two advertisements:
    size_t registrations;  // DaemonConnects, the first included
    size_t updates;        // DaemonUpdateCapabilities invocations
    // The warning of each update the server did not apply; none: no warning.
    const char* warning = nullptr;
  };
  const Case cases[] = {
      {"applied", test_server::InvocationAnswer{.result = R"({"applied":true})"}, true, 1, 3},
      {"not applied", test_server::InvocationAnswer{.result = R"({"applied":false})"}, false, 3, 3},
      {"null reply", test_server::InvocationAnswer{.result = "null"}, false, 3, 3},
      {"no such method",
       test_server::InvocationAnswer{.error = test_server::UnknownMethodError("DaemonUpdateCapabilities")}, false, 3,
       1},
      // A server that failed the update, or never answered it, still shows
      // what it had: the registration carries the update instead.
      {"error completion", test_server::InvocationAnswer{.error = "capabilities store offline"}, false, 3, 3,
       "The server did not apply the capabilities update (capabilities store offline)"},
      {"no answer", std::nullopt, false, 3, 3,
       "The server did not apply the capabilities update (no answer within 200 ms)"},
  };
  config_.hub.capabilities_update_answer_limit = std::chrono::milliseconds(200);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_server::TestHubServer server;
    ASSERT_TRUE(server.Start());
    server.AnswerInvocations("DaemonUpdateCapabilities", [&](const signalr::HubMessage&) { return c.answer; });
    const size_t warned_before = CountLines("The server did not apply the capabilities update");
    config_.hub.server_url = server.base_url();
    std::shared_ptr<ServerConnection> connection;
    loop_.Do([&] {
      connection = std::make_shared<ServerConnection>(
          loop_.executor(), config_, status_, *agents_, *disabled_sessions_, headless_vendors_, SystemClock(),
          testing_support::HubCredentials(config_, SystemClock(), status_), testing_support::RunEventsPostedBy());
    });
    ASSERT_TRUE(loop_.Run([&]() -> boost::asio::awaitable<Result<void>> {
      co_return co_await connection->ConnectAsync({}, answerers_);
    }));
    const Result<bool> first = loop_.Run(
        [&]() -> boost::asio::awaitable<Result<bool>> { co_return co_await connection->registration().TryUpdateCapabilitiesAsync(); });
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, c.applied);
    for (int i = 0; i < 2; ++i) {
      const Result<void> advertised = loop_.Run(
          [&]() -> boost::asio::awaitable<Result<void>> { co_return co_await connection->registration().AdvertiseCapabilitiesAsync(); });
      ASSERT_TRUE(advertised);
    }
    const ServerRecords records = server.Records();
    EXPECT_EQ(CountMessages(records, MessageType::kInvocation, "DaemonConnect"), c.registrations);
    EXPECT_EQ(CountMessages(records, MessageType::kInvocation, "DaemonUpdateCapabilities"), c.updates);
    EXPECT_EQ(CountLines("The server did not apply the capabilities update") - warned_before,
              c.warning == nullptr ? 0u : 3u)
        << ::testing::PrintToString(log_.Texts());
    if (c.warning != nullptr) EXPECT_EQ(CountLines(c.warning), 3u) << ::testing::PrintToString(log_.Texts());
    loop_.Run([&]() -> boost::asio::awaitable<void> { co_await connection->DisposeAsync(); });
    loop_.Do([&] { connection.reset(); });
  }
}

// Two advertisements close together, to a server that leaves updates
// unanswered: both start in one turn of the loop, so the second waits for
// the registration lock while the first waits for its answer. Each update
// the server did not apply is followed by its own registration before the
// next update goes, so no decision registers twice.
TEST_F(ServerRegistrationTest, AnUnansweredUpdateIsFollowedByItsRegistrationBeforeAWaitingUpdate) {
  config_.hub.capabilities_update_answer_limit = std::chrono::milliseconds(200);
  server_.AnswerInvocations("DaemonUpdateCapabilities",
                            [](const signalr::HubMessage&) { return std::optional<test_server::InvocationAnswer>(); });
  Connect();
  const auto traffic = [&] {
    std::vector<std::string> sent;
    for (const auto& m : server_.Records().messages) {
      if (m.message.type != MessageType::kInvocation) continue;
      if (m.message.target == "DaemonConnect" || m.message.target == "DaemonUpdateCapabilities") {
        sent.push_back(m.message.target);
      }
    }
    return sent;
  };
  ASSERT_EQ(traffic(), std::vector<std::string>{"DaemonConnect"});
  const std::vector<Result<void>> both = loop_.Run([&]() -> boost::asio::awaitable<std::vector<Result<void>>> {
    std::vector<boost::asio::awaitable<Result<void>>> advertisements;
    advertisements.push_back(connection_->registration().AdvertiseCapabilitiesAsync());
    advertisements.push_back(connection_->registration().AdvertiseCapabilitiesAsync());
    co_return co_await AwaitAll(std::move(advertisements));
  });
  ASSERT_EQ(both.size(), 2u);
  for (const Result<void>& advertised : both) EXPECT_TRUE(advertised);
  EXPECT_EQ(traffic(), (std::vector<std::string>{"DaemonConnect", "DaemonUpdateCapabilities", "DaemonConnect",
                                                 "DaemonUpdateCapabilities", "DaemonConnect"}));
  EXPECT_EQ(CountLines("The server did not apply the capabilities update (no answer within 200 ms); registering again"),
            2u)
      << ::testing::PrintToString(log_.Texts());
}

TEST_F(ServerRegistrationTest, CapabilityTokensInOrderOrNull) {
  MakeConnection(server_.base_url());
  loop_.Do([&] {
    EXPECT_EQ(connection_->registration().AdvertisedCapabilities(), std::nullopt);
    EXPECT_EQ(connection_->registration().BuildCapabilitiesUpdate({}).capabilities, std::nullopt);
    connection_->SubscribeSteering(MakeShared<ScriptedSteering>());
    EXPECT_EQ(connection_->registration().AdvertisedCapabilities(), (std::vector<std::string>{"compact/1"}));
    connection_->registration().SetSteeringAllowed(true);
    EXPECT_EQ(connection_->registration().AdvertisedCapabilities(),
              (std::vector<std::string>{"steering/1", "compact/1"}));
    EXPECT_TRUE(connection_->registration().AdvertisedHeadlessVendors().empty());
    headless_vendors_->vendors = {"claude"};
    EXPECT_EQ(connection_->registration().BuildCapabilitiesUpdate({}).headless_vendors, std::vector<std::string>{"claude"});
  });
}

// The recording question is asked once per registered connection, and only
// when hosted sessions are recorded.
TEST_F(ServerRegistrationTest, TheRecordingQuestionIsAskedOncePerConnection) {
  Connect();
  server_.DropConnections();
  ASSERT_TRUE(WaitForCount("DaemonConnect", 2));
  loop_.Do([] {});
  EXPECT_EQ(Count("WatcherDetach"), 0u);
  loop_.Run([&]() -> boost::asio::awaitable<void> { co_await connection_->DisposeAsync(); });
  loop_.Do([&] { connection_.reset(); });

  config_.recording.record_hosted_claude = true;
  server_.AnswerInvocations("WatcherDetach", [](const signalr::HubMessage&) {
    return std::optional<test_server::InvocationAnswer>(
        test_server::InvocationAnswer{.error = test_server::UnknownMethodError("WatcherDetach")});
  });
  Connect();
  ASSERT_TRUE(WaitForCount("WatcherDetach", 1));
  ASSERT_TRUE(WaitUntil([&] { return log_.Contains("Recording is on, but"); }));
  // A re-registration on the same connection does not ask again.
  ASSERT_TRUE(loop_.Run(
      [&]() -> boost::asio::awaitable<Result<void>> { co_return co_await connection_->RegisterAndAcknowledgeAsync(); }));
  server_.DropConnections();
  ASSERT_TRUE(WaitForCount("WatcherDetach", 2));
  loop_.Do([] {});
  EXPECT_EQ(Count("WatcherDetach"), 2u);
  // A random session id of 32 lower-case hexadecimal digits, and no agent.
  std::vector<std::string> arguments;
  for (const auto& m : server_.Records().messages) {
    if (m.message.type == MessageType::kInvocation && m.message.target == "WatcherDetach") {
      arguments = m.message.arguments;
    }
  }
  ASSERT_EQ(arguments.size(), 2u);
  const std::string id(boost::json::parse(arguments[0]).as_string());
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  EXPECT_EQ(arguments[1], "null");
}

TEST(BuildDaemonConnectTest, ASnapshotWinsAndAbsentProvidersGiveDefaults) {
  DaemonConfig config;
  config.hub.name = "n";
  config.hub.daemon_epoch = "start-up";
  // The readings a case sets; the others answer none.
  struct Source final : NoAgentsRegistrationSource {
    std::optional<std::vector<std::string>> live_agent_ids;
    std::optional<bool> startup_reap_complete;
    std::optional<ActiveCountReading> active_count;
    std::optional<RecoverySnapshot> snapshot;
    std::optional<RecoverySnapshot> TakeRecoverySnapshot() override { return snapshot; }
    std::optional<std::vector<std::string>> LiveAgentIds() override { return live_agent_ids; }
    std::optional<bool> StartupReapComplete() override { return startup_reap_complete; }
    std::optional<ActiveCountReading> ActiveCount() override { return active_count; }
  } providers;
  DaemonConnect bare = BuildDaemonConnect(config, providers, {});
  EXPECT_EQ(bare.epoch, "start-up");
  EXPECT_TRUE(bare.live_agent_ids.empty());
  EXPECT_EQ(bare.live_agents, std::nullopt);
  EXPECT_EQ(bare.startup_reap_complete, std::nullopt);
  EXPECT_EQ(bare.active_count, std::nullopt);
  EXPECT_EQ(bare.accounts, std::nullopt);
  EXPECT_TRUE(bare.supports_sequenced_commands);

  providers.live_agent_ids = std::vector<std::string>{"single"};
  providers.startup_reap_complete = false;
  // The epoch answers none: the configuration's.
  providers.active_count = ActiveCountReading{3, 9};
  DaemonConnect single = BuildDaemonConnect(config, providers, {});
  EXPECT_EQ(single.live_agent_ids, std::vector<std::string>{"single"});
  EXPECT_EQ(single.startup_reap_complete, false);
  EXPECT_EQ(single.epoch, "start-up");
  EXPECT_EQ(single.active_count, 3);
  EXPECT_EQ(single.active_count_version, 9);

  providers.snapshot = RecoverySnapshot{.live_agent_ids = {"snap"}, .startup_reap_complete = true};
  DaemonConnect snapshot = BuildDaemonConnect(config, providers, {});
  EXPECT_EQ(snapshot.live_agent_ids, std::vector<std::string>{"snap"});
  EXPECT_EQ(snapshot.startup_reap_complete, true);
  EXPECT_EQ(snapshot.live_agents, std::vector<LiveAgentInfo>{});
}

}  // namespace
}  // namespace drav
