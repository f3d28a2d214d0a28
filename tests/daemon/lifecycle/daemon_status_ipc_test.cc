/*
 * Drives the daemon's status and settings messages in one process, with no real waiting. The
 * fixture serves one subscription over a socket pair on an io_context that advances only when a
 * test polls it, and coalescing time passes only when the manual clock is advanced. A typical
 * cycle is therefore pulse the notifier, poll so the subscription notices, advance the clock, then
 * read the frame at the client end. Status content is also checked by building it directly, with
 * no socket. The settings test applies JSON texts in turn to one config, so each case starts from
 * the limit the previous one left.
 */
#include "daemon/lifecycle/daemon_status_ipc.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "core/control/control_json.h"
#include "core/control/frame_io.h"
#include "daemon/control/control_connection.h"
#include "tests/core/async/await_in_test.h"
#include "tests/support/captured_log.h"
#include "tests/support/manual_clock.h"
#include "tests/support/test_task.h"

namespace drav {
namespace {

namespace asio = boost::asio;
using stream_protocol = asio::local::stream_protocol;

// The fields can be changed between two builds, and the later status shows the new values. An
// empty credential means there is no credential problem to report.
struct Sources final : IDaemonStatusSources {
  std::vector<AgentStatusDto> agents;
  std::string connection = "disconnected";
  std::optional<std::string> credential;
  std::vector<AgentStatusDto> Agents() const override { return agents; }
  std::vector<PendingLaunchDto> Pending() const override { return {}; }
  bool Busy() const override { return false; }
  std::optional<std::string> UserSubject() const override { return std::nullopt; }
  std::string ConnectionWord() const override { return connection; }
  std::optional<std::string> CredentialWord() const override { return credential; }
  std::optional<std::vector<std::string>> HeadlessVendors() const override { return std::nullopt; }
};

AgentStatusDto Row(std::string id, std::string status) {
  AgentStatusDto row;
  row.id = std::move(id);
  row.kind = "agent";
  row.vendor = "claude";
  row.status = std::move(status);
  return row;
}

class DaemonStatusIpcTest : public ::testing::Test {
 protected:
  DaemonStatusIpcTest() {
    config_.hub.name = "box";
    config_.hub.version = "1.2.3";
    config_.hub.server_url = "https://team.example.com";
    config_.live().SetMaxConcurrentAgents(20);
  }

  // A subscription served on one end of a socket pair; the test reads the
  // other end.
  void Subscribe() {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    server_ = std::make_shared<ControlConnection>(stream_protocol::socket(io_, stream_protocol(), fds[0]));
    client_.emplace(io_, stream_protocol(), fds[1]);
    // The coroutine is only queued here and first runs when a test polls, so no frame has been
    // sent when this method returns.
    asio::co_spawn(io_, [this]() -> asio::awaitable<void> {
      co_await ipc_.HandleSubscribeAsync(server_, stopping_.Token());
      // Reached only when the subscription returns normally. An exception skips it and goes to the
      // handler below, so the flag also tells a clean end from a failure.
      ended_ = true;
    }, testing_support::FailTestOnException{"status subscription"});
  }

  // The next status frame, or none when none arrives while the loop has
  // nothing more to do.
  std::optional<DaemonStatusDto> NextFrame() {
    std::optional<LocalFrame> frame;
    asio::co_spawn(io_, FrameIo::Read(*client_), [&](std::exception_ptr, Result<std::optional<LocalFrame>> read) {
      if (read && *read) frame = std::move(**read);
    });
    // poll() runs only handlers that are ready and never blocks, so the count bounds the wait when
    // no frame is coming.
    for (int i = 0; i < 20 && !frame; ++i) io_.poll();
    if (!frame) {
      // The pending read's handler refers to the local frame. Cancelling and then polling lets
      // that handler finish before this function returns, and leaves no old read to take the next
      // frame.
      client_->cancel();
      for (int i = 0; i < 20; ++i) io_.poll();
      return std::nullopt;
    }
    EXPECT_EQ(frame->type, FrameType::kDaemonStatus);
    auto status = ReadControlMessage<DaemonStatusDto>(frame->text);
    EXPECT_TRUE(status && *status) << frame->text;
    return status && *status ? std::optional<DaemonStatusDto>(**status) : std::nullopt;
  }

  asio::io_context io_;
  DaemonConfig config_;
  Sources sources_;
  DaemonStatusNotifier notifier_;
  testing_support::ManualClock clock_;
  // Declared after the objects it is given, because members are built in this order and destroyed
  // in reverse. It exists before the constructor body fills the config, so a frame can show "box"
  // and 20 only by reading the config later.
  DaemonStatusIpc ipc_{config_, sources_, notifier_, clock_};
  CancelSource stopping_;
  std::shared_ptr<ControlConnection> server_;
  std::optional<stream_protocol::socket> client_;
  bool ended_ = false;
};

TEST_F(DaemonStatusIpcTest, AFrameAtOnceThenOneMoreForABurstOfChanges) {
  Subscribe();
  auto first = NextFrame();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->daemon.name, "box");
  EXPECT_EQ(first->daemon.max_agents, 20);
  EXPECT_EQ(first->daemon.pid, ::getpid());
  EXPECT_FALSE(NextFrame());  // nothing changed

  for (int i = 0; i < 10; ++i) notifier_.Pulse();
  for (int i = 0; i < 10; ++i) io_.poll();
  EXPECT_FALSE(NextFrame());  // coalescing
  // Ten pulses share a single timed wait. Checking it here also ensures that the advance below has
  // a waiter to release.
  ASSERT_EQ(clock_.WaiterCount(), 1u);
  // Changed after the pulses and with no pulse of its own, yet the next frame carries 3: the
  // status is built when the wait ends, not when the pulse arrives.
  config_.live().SetMaxConcurrentAgents(3);
  clock_.Advance(DaemonStatusIpc::kCoalescing);
  auto second = NextFrame();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->daemon.max_agents, 3);
  EXPECT_FALSE(NextFrame());
  // Time alone sends nothing; without a new pulse there is no periodic frame.
  clock_.Advance(std::chrono::seconds(10));
  EXPECT_FALSE(NextFrame());

  // A change made while waiting out the interval is in the next frame too.
  notifier_.Pulse();
  // The loop has to be inside its wait before the second pulse, otherwise both would count as one
  // burst.
  for (int i = 0; i < 10; ++i) io_.poll();
  notifier_.Pulse();
  clock_.Advance(DaemonStatusIpc::kCoalescing);
  EXPECT_TRUE(NextFrame());
  EXPECT_FALSE(NextFrame());
  stopping_.Cancel();
  // Cancelling takes effect only once the coroutine is polled again.
  for (int i = 0; i < 20; ++i) io_.poll();
  EXPECT_TRUE(ended_);
}

TEST_F(DaemonStatusIpcTest, AClientThatHangsUpEndsItsSubscriptionQuietly) {
  testing_support::CapturedLog log;
  Subscribe();
  ASSERT_TRUE(NextFrame());
  client_->close();
  // There is no pulse and no clock advance here, so the loop has to notice the closed peer by
  // itself.
  for (int i = 0; i < 20 && !ended_; ++i) io_.poll();
  EXPECT_TRUE(ended_);
  EXPECT_TRUE(log.Texts().empty());
}

TEST_F(DaemonStatusIpcTest, TheStatusItemFollowsItsSources) {
  sources_.agents = {Row("a", "Starting"), Row("b", "Running"), Row("c", "Completed"), Row("d", "Failed"),
                     Row("e", "Interrupted")};
  sources_.credential = "rejected";
  CodexTransportResolution committed;
  committed.generation = 1;  // committed at start-up, not yet acknowledged
  config_.live().Advertise({}, committed);
  DaemonStatusDto status = ipc_.Build();
  // Of the five rows only "Starting" and "Running" count as active, though all five are listed.
  EXPECT_EQ(status.daemon.active_agents, 2);
  EXPECT_EQ(status.agents.size(), 5u);
  EXPECT_EQ(status.daemon.credential, "rejected");
  EXPECT_EQ(status.busy, false);
  ASSERT_TRUE(status.experimental);
  ASSERT_EQ(status.experimental->size(), 1u);
  EXPECT_EQ((*status.experimental)[0].id, "codex-app-server");
  EXPECT_EQ((*status.experimental)[0].reason, "the server has not been told yet");

  // With the hub connected a credential problem seen earlier is not shown.
  sources_.connection = "connected";
  status = ipc_.Build();
  EXPECT_EQ(status.daemon.connection, "connected");
  // The source still says "rejected"; only the connection word has changed.
  EXPECT_EQ(status.daemon.credential, std::nullopt);

  // Every member is written, null ones too.
  const std::string text = ipc_.Snapshot();
  EXPECT_NE(text.find(R"("credential":null,"profile":null,)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("busy":false,)"), std::string::npos) << text;
}

TEST(DaemonSettingsIpcTest, RefusalsKeepTheLimitAndAcceptanceChangesIt) {
  testing_support::CapturedLog log;
  DaemonConfig config;
  config.live().SetMaxConcurrentAgents(20);
  DaemonStatusNotifier notifier;
  struct RecordingRefresh final : ICapabilityRefreshRequest {
    void RequestRefresh(std::string_view reason, bool force) override {
      EXPECT_TRUE(force);
      reasons.emplace_back(reason);
    }
    std::vector<std::string> reasons;
  };
  auto refresh = MakeShared<RecordingRefresh>();
  std::vector<std::string>& refreshes = refresh->reasons;
  DaemonSettingsIpc settings(config, notifier, Logger("drav.Control.DaemonSettingsIpc"), refresh);
  struct Case {
    const char* text;
    bool ok;
    std::optional<std::string> reason;
    int32_t limit_after;
  };
  // Order matters: refusals run first and keep 20, then 7 is accepted despite an unknown member,
  // then 0 is accepted as a valid limit.
  const Case cases[] = {
      {"{}", false, "malformed", 20},
      {"not json", false, "malformed", 20},
      {"null", false, "malformed", 20},
      {R"({"max_agents":null})", false, "malformed", 20},
      {R"({"max_agents":1.5})", false, "malformed", 20},
      {R"({"MaxAgents":4})", false, "malformed", 20},
      {R"({"max_agents":-1})", false, "invalid_max_agents", 20},
      {R"({"max_agents":7,"other":true})", true, std::nullopt, 7},
      {R"({"max_agents":0})", true, std::nullopt, 0},
  };
  uint64_t pulses = 0;
  for (const auto& c : cases) {
    const DaemonSettingsAckDto ack = settings.Apply(c.text);
    EXPECT_EQ(ack.ok, c.ok) << c.text;
    EXPECT_EQ(ack.reason, c.reason) << c.text;
    EXPECT_EQ(ack.max_agents, c.limit_after) << c.text;
    EXPECT_EQ(config.live().MaxConcurrentAgents(), c.limit_after) << c.text;
    if (c.ok) ++pulses;
    // The version counts pulses, so it rises by one for an accepted change and stays put for a
    // refusal, ending at 2.
    EXPECT_EQ(notifier.Version(), pulses) << c.text;
  }
  EXPECT_EQ(refreshes, (std::vector<std::string>{"settings", "settings"}));
  EXPECT_TRUE(log.Contains("Capacity set to 7 agents over the local control socket"));
  EXPECT_TRUE(log.Contains("Capacity set to 0 agents over the local control socket"));
  // A refusal reports the limit in force, which is 0 after the last accepted case.
  EXPECT_EQ(WriteControlMessage(settings.Apply("{}")), R"({"ok":false,"reason":"malformed","max_agents":0})");
}

}  // namespace
}  // namespace drav
