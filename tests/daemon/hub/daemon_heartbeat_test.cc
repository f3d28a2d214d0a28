// The hub heartbeat: its decisions against a recorded port on a manual
// clock, and a ping the loopback server never answers.

#include "daemon/hub/daemon_heartbeat.h"

#include <future>
#include <memory>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "daemon/hub/daemon_registration.h"
#include "tests/daemon/hub/hub_test_fixture.h"

namespace drav {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing_support::kHubTestDeadline;
using testing_support::WaitUntil;

struct RecordedPort : IDaemonHeartbeatPort {
  explicit RecordedPort(testing_support::ManualClock& clock) : clock(clock) {}
  bool IsConnected() const override { return connected; }
  asio::awaitable<Result<bool>> DaemonPingAsync(CancelToken) override {
    ++pings;
    clock.Advance(ping_takes);
    if (!ping) co_return Error::Make(signalr::HubReason::kTransport, "gone");
    co_return *ping;
  }
  asio::awaitable<Result<bool>> CredentialChangedAsync(CancelToken cancel) override {
    ++credential_reads;
    if (credential_takes > 0ms && !co_await clock.Wait(credential_takes, cancel)) co_return Error::Cancelled();
    co_return Result<bool>(credential_changed);
  }
  asio::awaitable<Result<void>> ForceReconnectAsync() override {
    ++reconnects;
    co_return Result<void>();
  }
  asio::awaitable<Result<void>> ReRegisterAsync() override {
    ++registrations;
    co_return registration;
  }
  void RaiseSignInChanged() override { ++sign_in_changes; }

  testing_support::ManualClock& clock;
  bool connected = true;
  std::optional<bool> ping = true;  // none: the ping fails
  std::chrono::milliseconds ping_takes{0};
  bool credential_changed = false;
  std::chrono::milliseconds credential_takes{0};  // on the manual clock
  Result<void> registration;
  int pings = 0, credential_reads = 0, reconnects = 0, registrations = 0, sign_in_changes = 0;
};

TEST(DaemonHeartbeatLoopTest, EachAnswerGetsItsRepair) {
  struct Case {
    const char* name;
    bool connected;
    std::optional<bool> ping;
    std::chrono::milliseconds ping_takes;
    bool credential_changed;
    Result<void> registration;
    const char* line;
    int reconnects, registrations, sign_in_changes;
  };
  const Error name_in_use = Error::Make(signalr::HubReason::kServer, std::string(kNameInUseMarker));
  const Error refused = Error::Make(signalr::HubReason::kServer, "boom");
  const Case cases[] = {
      {"down", false, true, 0ms, false, {}, "hub is not connected — automatic reconnect owns recovery", 0, 0, 0},
      {"ok", true, true, 2499ms, false, {}, "DaemonPing ok — 2499 ms RTT", 0, 0, 0},
      {"slow", true, true, 2500ms, false, {}, "DaemonPing slow — 2500 ms RTT (deadline 5000 ms)", 0, 0, 0},
      {"sign-in changed", true, true, 0ms, true, {}, "(cause=credential_changed)", 1, 0, 1},
      {"displaced", true, false, 0ms, false, {}, "(cause=slot_displaced)", 0, 1, 0},
      {"displaced, name in use", true, false, 0ms, false, name_in_use, "(cause=slot_displaced)", 0, 1, 0},
      {"displaced, refused", true, false, 0ms, false, refused, "re-register failed — escalating", 1, 1, 0},
      {"ping failed", true, std::nullopt, 0ms, false, {}, "(cause=ping_threw)", 0,
       0, 0},
  };
  // The clocks outlive the loop: a tick's deadline lets go of its clock on
  // the loop, after the tick.
  std::vector<std::unique_ptr<testing_support::ManualClock>> clocks;
  testing_support::LoopThread loop;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::CapturedLog log;
    testing_support::ManualClock& clock = *clocks.emplace_back(std::make_unique<testing_support::ManualClock>());
    RecordedPort port(clock);
    port.connected = c.connected;
    port.ping = c.ping;
    port.ping_takes = c.ping_takes;
    port.credential_changed = c.credential_changed;
    port.registration = c.registration;
    DaemonHeartbeatLoop heartbeat(loop.executor(), port, clock);
    loop.Run([&]() -> asio::awaitable<void> { co_await heartbeat.TickAsync({}); });
    EXPECT_TRUE(log.Contains(c.line)) << ::testing::PrintToString(log.Texts());
    EXPECT_EQ(port.reconnects, c.reconnects) << ::testing::PrintToString(log.Texts());
    EXPECT_EQ(port.registrations, c.registrations);
    EXPECT_EQ(port.sign_in_changes, c.sign_in_changes);
    EXPECT_EQ(port.pings, c.connected ? 1 : 0);
  }
}

// A slow read of the stored sign-in is waited for one deadline per tick and
// shared by the ticks that come while it runs, until it is 25 s old.
TEST(DaemonHeartbeatLoopTest, ASlowSignInReadIsSharedAcrossTicks) {
  // Clocks and ports outlive the loop, whose tasks may still let go of them.
  testing_support::ManualClock first_clock, second_clock;
  RecordedPort first_port(first_clock), second_port(second_clock);
  testing_support::LoopThread loop;
  // Runs one tick, moving the clock by `then` once the tick waits: the
  // clock's waiters are the reads in flight (`reads` before the tick,
  // `waiters` less the tick's own deadline during it).
  // The reads still waiting end with `stopping`, before their clock goes.
  CancelSource stopping;
  auto tick_at = [&](testing_support::ManualClock& clock, DaemonHeartbeatLoop& heartbeat, size_t reads,
                     size_t waiters, std::chrono::milliseconds then) {
    // The previous tick's deadline is gone first, so that the count below
    // is this tick's.
    ASSERT_TRUE(WaitUntil([&] { return clock.WaiterCount() == reads; }));
    auto tick = asio::co_spawn(loop.executor(), heartbeat.TickAsync(stopping.Token()), asio::use_future);
    // The ping's own deadline comes and goes before the sign-in read: let
    // the loop settle, so that the count is the read's and the tick's.
    for (int settle = 0; settle < 3; ++settle) {
      ASSERT_TRUE(WaitUntil([&] { return clock.WaiterCount() == waiters; }));
      loop.Do([] {});
    }
    ASSERT_TRUE(WaitUntil([&] { return clock.WaiterCount() == waiters; }));
    clock.Advance(then);
    ASSERT_EQ(tick.wait_for(kHubTestDeadline), std::future_status::ready);
    tick.get();
  };

  {
    SCOPED_TRACE("a 10 s read");
    testing_support::CapturedLog log;
    testing_support::ManualClock& clock = first_clock;
    RecordedPort& port = first_port;
    port.credential_takes = 10s;
    port.credential_changed = true;
    DaemonHeartbeatLoop heartbeat(loop.executor(), port, clock);
    tick_at(clock, heartbeat, 0, 2, 5s);  // the read and the tick's deadline
    EXPECT_TRUE(log.Contains("Heartbeat: reading the stored sign-in exceeded 5000 ms — leaving the hub connected"));
    EXPECT_EQ(port.reconnects, 0);
    clock.Advance(2s);
    // At 7 s the next tick waits on the same read, which answers at 10 s.
    tick_at(clock, heartbeat, 1, 2, 3s);
    EXPECT_EQ(port.credential_reads, 1);
    EXPECT_EQ(port.reconnects, 1);
    EXPECT_EQ(port.sign_in_changes, 1);
    ASSERT_TRUE(WaitUntil([&] { return clock.WaiterCount() == 0; }));
    loop.Do([] {});
  }
  {
    SCOPED_TRACE("a read that never ends");
    testing_support::CapturedLog log;
    testing_support::ManualClock& clock = second_clock;
    RecordedPort& port = second_port;
    port.credential_takes = 1h;
    DaemonHeartbeatLoop heartbeat(loop.executor(), port, clock);
    // Ticks at 0, 7, 14 and 21 s share the first read; at 28 s it is older
    // than 25 s and a second one starts.
    const int reads_after[] = {1, 1, 1, 1, 2};
    for (int i = 0; i < 5; ++i) {
      SCOPED_TRACE(i);
      const size_t reads_before = i == 0 ? 0 : static_cast<size_t>(reads_after[i - 1]);
      tick_at(clock, heartbeat, reads_before, static_cast<size_t>(reads_after[i]) + 1, 5s);
      EXPECT_EQ(port.credential_reads, reads_after[i]);
      clock.Advance(2s);
    }
    EXPECT_EQ(port.reconnects, 0);
    loop.Do([&] { stopping.Cancel(); });
    ASSERT_TRUE(WaitUntil([&] { return clock.WaiterCount() == 0; }));
    loop.Do([] {});
  }
}

class HeartbeatHubTest : public testing_support::HubConnectionTest {};

// A ping the server never answers forces one reconnect at the deadline, and
// the daemon registers again on the new connection.
TEST_F(HeartbeatHubTest, APingNeverAnsweredForcesAReconnect) {
  server_.AnswerInvocations("DaemonPing", [](const signalr::HubMessage&) { return std::nullopt; });
  Connect(&manual_clock_);
  DaemonHeartbeatLoop heartbeat(loop_.executor(), connection_->registration(), manual_clock_);
  auto tick = asio::co_spawn(loop_.executor(), heartbeat.TickAsync({}), asio::use_future);
  ASSERT_TRUE(server_.WaitFor(
      [](const test_server::ServerRecords& r) {
        return test_server::CountMessages(r, signalr::MessageType::kInvocation, "DaemonPing") == 1;
      },
      kHubTestDeadline));
  ASSERT_TRUE(WaitUntil([&] { return manual_clock_.WaiterCount() > 0; }));
  manual_clock_.Advance(DaemonHeartbeatLoop::kPingDeadline);
  ASSERT_EQ(tick.wait_for(kHubTestDeadline), std::future_status::ready);
  tick.get();
  EXPECT_TRUE(log_.Contains("Heartbeat: DaemonPing exceeded 5000 ms deadline (cause=ping_deadline_exceeded)"));
  EXPECT_FALSE(log_.Contains("cause=ping_threw"));
  ASSERT_TRUE(WaitUntil([&] { return log_.Contains("Connecting again in 1s"); }));
  manual_clock_.Advance(1s);
  ASSERT_TRUE(server_.WaitFor(
      [](const test_server::ServerRecords& r) {
        return test_server::CountMessages(r, signalr::MessageType::kInvocation, "DaemonConnect") == 2;
      },
      kHubTestDeadline));
  EXPECT_EQ(server_.Records().handshakes, 2u);
}

TEST_F(HeartbeatHubTest, AnAnsweredPingKeepsTheLinkAndShutdownEndsATickQuietly) {
  server_.AnswerInvocations("DaemonPing", [](const signalr::HubMessage&) {
    return std::optional<test_server::InvocationAnswer>(test_server::InvocationAnswer{.result = "true"});
  });
  Connect(&manual_clock_);
  DaemonHeartbeatLoop heartbeat(loop_.executor(), connection_->registration(), manual_clock_);
  loop_.Run([&]() -> asio::awaitable<void> { co_await heartbeat.TickAsync({}); });
  EXPECT_TRUE(log_.Contains("Heartbeat: DaemonPing ok"));

  server_.AnswerInvocations("DaemonPing", [](const signalr::HubMessage&) { return std::nullopt; });
  CancelSource stopping;
  auto tick = asio::co_spawn(loop_.executor(), heartbeat.TickAsync(stopping.Token()), asio::use_future);
  ASSERT_TRUE(server_.WaitFor(
      [](const test_server::ServerRecords& r) {
        return test_server::CountMessages(r, signalr::MessageType::kInvocation, "DaemonPing") == 2;
      },
      kHubTestDeadline));
  loop_.Do([&] { stopping.Cancel(); });
  ASSERT_EQ(tick.wait_for(kHubTestDeadline), std::future_status::ready);
  EXPECT_FALSE(log_.Contains("cause=ping_deadline_exceeded"));
  EXPECT_FALSE(log_.Contains("cause=ping_threw"));
  EXPECT_EQ(server_.Records().handshakes, 1u);
}

}  // namespace
}  // namespace drav
