/*
 * Sends Shutdown frames over a real local socket and checks the replies, the stop count and the
 * recorded fate of the agents. A frame passes from the control server through its route to
 * DaemonShutdownIpc, which consults a real RestartCoordinator over a fake workload and strategy.
 * The outcome shows in the stopper, the stop cause and the end-agents flag. Server, client and
 * handler share one io_context that the tests drive, and a manual clock paces the wait for a turn
 * to end.
 */
#include "daemon/lifecycle/daemon_shutdown_ipc.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/control/frame_io.h"
#include "daemon/control/control_connection.h"
#include "daemon/control/local_control_server.h"
#include "daemon/host/null_parts.h"
#include "tests/core/async/await_in_test.h"
#include "tests/support/captured_log.h"
#include "tests/support/control_server_doubles.h"
#include "tests/support/manual_clock.h"
#include "tests/support/scratch_dir_test.h"
#include "tests/support/test_task.h"
#include "tests/support/wait_until.h"

namespace drav {
namespace {

namespace asio = boost::asio;
using stream_protocol = asio::local::stream_protocol;
using std::chrono::seconds;

// The counts stay at zero, so evaluation and at_boundary are the only things that can hold a
// request back.
struct ShutdownTestWorkload final : IRestartWorkload {
  bool evaluation = false;
  bool at_boundary = true;
  // Counts how often the agents were looked at, which shows a test that the turn wait has gone
  // round again. It is mutable because the query that raises it is const.
  mutable int boundary_checks = 0;
  bool EvaluationPrepared() const override { return evaluation; }
  int32_t LaunchesInAdmission() const override { return 0; }
  int32_t FlowParticipantsMidRound() const override { return 0; }
  int32_t ActiveCount() const override { return 0; }
  bool InteractiveAgentsAtTurnBoundary() const override {
    ++boundary_checks;
    return at_boundary;
  }
};

struct ShutdownTestStrategy final : IRestartStrategy {
  RestartOutcome outcome = RestartOutcome::kRestarting;
  RestartOutcome Restart() override { return outcome; }
  // kNothingDone stands for a foreground daemon: it can't restart itself, and says so before
  // Restart() is tried.
  bool CanRestart() const override { return outcome != RestartOutcome::kNothingDone; }
};

// Values are pasted in without escaping or checks, so a test can send an invalid word such as
// "maybe". For example, ("end", "final", false, true) gives
// {"agents":"end","exit":"final","when_idle":false,"at_turn_boundary":true}.
std::string ShutdownStopText(std::string_view agents, std::string_view exit, bool when_idle = false,
                     bool at_turn_boundary = false) {
  return "{\"agents\":\"" + std::string(agents) + "\",\"exit\":\"" + std::string(exit) +
         "\",\"when_idle\":" + (when_idle ? "true" : "false") +
         ",\"at_turn_boundary\":" + (at_turn_boundary ? "true" : "false") + "}";
}

// Stop requests through the control server on a real socket, with the real
// coordinator over a workload and strategy the test sets.
class DaemonShutdownIpcTest : public testing_support::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    Rebuild();
    socket_ = std::make_unique<LocalControlSocket>((root_ / "box.sock").string());
    LocalControlServer::Options options;
    options.identity = {"1.2.3", "box", "0123456789abcdef0123456789abcdef", false};
    options.routes.AddText(FrameType::kShutdown,
                           [this](std::string text, std::shared_ptr<ControlConnection> connection, CancelToken token) {
                             // Looks ipc_ up through the fixture at each request, so Rebuild() can
                             // swap the handler while the server keeps running.
                             return ipc_->HandleAsync(std::move(text), std::move(connection), std::move(token));
                           });
    server_ = std::make_unique<LocalControlServer>(io_.get_executor(), *socket_, nullptr, std::move(options), restart_,
                                                   resumer_, Logger("drav.Control.LocalControlServer"));
    asio::co_spawn(io_, server_->RunAsync(stopping_.Token()), [this](std::exception_ptr failure) {
      // Set before the failure is examined, so that TearDown's wait ends even when the server
      // failed.
      run_ended_ = true;
      testing_support::FailTestOnException{"control server"}(failure);
    });
  }

  // A fresh coordinator, request handler and host.
  void Rebuild() {
    // The handler is built last because it takes the coordinator, the flag and the stop cause made
    // before it. Call this between requests, not while one is held: it replaces the objects that
    // the old handler was given.
    workload_ = MakeShared<ShutdownTestWorkload>();
    strategy_ = MakeShared<ShutdownTestStrategy>();
    coordinator_ = std::make_unique<RestartCoordinator>(
        RestartCoordinator::Options{.store = DaemonStore((root_ / "daemons").string()),
                                    .name = "box",
                                    .running_version = "1.2.3",
                                    .max_turn_wait = seconds(300)},
        strategy_, workload_, MakeShared<NoVendorInstallWatch>(), clock_, Logger("drav.Lifecycle.RestartCoordinator"));
    // stops_ refers to the counter inside stopper_, which is kept across rebuilds, so it has to be
    // reset by hand.
    stops_ = 0;
    stop_cause_ = std::make_unique<StopCause>();
    // The test and the handler share this flag. It starts false, so true afterwards means that a
    // request with agents=end went ahead.
    end_agents_ = std::make_shared<std::atomic<bool>>(false);
    ipc_ = std::make_unique<DaemonShutdownIpc>(*coordinator_, end_agents_, RestartHost{stopper_, *stop_cause_},
                                               Logger("drav.Control.DaemonShutdownIpc"));
  }

  void TearDown() override {
    clients_.clear();
    stopping_.Cancel();
    (void)testing_support::AwaitInTest(io_, [](LocalControlServer& s) -> asio::awaitable<int> {
      co_await s.StopAsync();
      co_return 0;
    }(*server_));
    // The server's completion handler writes to this fixture, so the context is driven until it
    // has run, before the fixture goes away.
    testing_support::WaitUntil(
        io_, [this] { return run_ended_; }, std::chrono::seconds(2));
    ScratchDirTest::TearDown();
  }

  // Connects and sends one Shutdown frame; the client's index.
  size_t Send(std::string text) {
    // Path and frame are parameters, not captures: parameters are moved into the coroutine's
    // frame, while captures would stay in the temporary lambda, which can be gone when the
    // coroutine resumes.
    auto socket = testing_support::AwaitInTest(
        io_, [](std::string path, LocalFrame frame) -> asio::awaitable<std::shared_ptr<stream_protocol::socket>> {
          auto s = std::make_shared<stream_protocol::socket>(co_await asio::this_coro::executor);
          co_await s->async_connect(stream_protocol::endpoint(path), asio::use_awaitable);
          (void)co_await FrameIo::Write(*s, frame);
          co_return s;
        }(socket_->Path(), LocalFrame::Text(FrameType::kShutdown, std::move(text))));
    // Keeps the connection open after the send. Letting the socket go here would hang up, which
    // withdraws a stop that is being held.
    clients_.push_back(*socket);
    return clients_.size() - 1;
  }
  // The next reply as "<type> <text>", or "closed".
  std::string Reply(size_t client) {
    auto reply = testing_support::AwaitInTest(io_, [](stream_protocol::socket& s) -> asio::awaitable<std::string> {
      auto read = co_await FrameIo::Read(s);
      // A read error and an orderly end of the stream both count as "closed". "no answer" below is
      // different: the read never finished.
      if (!read || !*read) co_return std::string("closed");
      co_return std::to_string(static_cast<int>((*read)->type)) + " " + (*read)->text;
    }(*clients_[client]));
    return reply.value_or("no answer");
  }
  // Waits until the turn wait sleeps, moves the clock, and waits until the
  // wait looked at the agents again.
  void AdvanceTurnWait(seconds by) {
    // The clock must not move before the wait is asleep on it, or the step would wake nobody and
    // the wait would start late.
    ASSERT_TRUE(testing_support::WaitUntil([&] {
      io_.poll();
      return clock_.WaiterCount() == 1;
    }));
    // Taken before the clock moves, so that the look which this step causes is sure to be counted
    // as new.
    const int checks = workload_->boundary_checks;
    clock_.Advance(by);
    ASSERT_TRUE(testing_support::WaitUntil([&] {
      io_.poll();
      return workload_->boundary_checks > checks;
    }));
  }

  testing_support::CapturedLog log_;
  // Declared ahead of the server and the clients, so it is destroyed after them: sockets must not
  // outlive the context they were made on.
  asio::io_context io_;
  testing_support::ManualClock clock_;
  Shared<ShutdownTestWorkload> workload_ = MakeShared<ShutdownTestWorkload>();
  Shared<ShutdownTestStrategy> strategy_ = MakeShared<ShutdownTestStrategy>();
  std::unique_ptr<RestartCoordinator> coordinator_;
  struct CountingStopper final : IApplicationStopper {
    void StopApplication() override { ++stops; }
    int stops = 0;
  };
  CountingStopper stopper_;
  // Must follow stopper_, since it binds to a member of it.
  int& stops_ = stopper_.stops;
  std::unique_ptr<StopCause> stop_cause_;
  std::shared_ptr<std::atomic<bool>> end_agents_;
  std::unique_ptr<DaemonShutdownIpc> ipc_;
  std::unique_ptr<LocalControlSocket> socket_;
  // The server's restart and resume requests, which these tests do not send.
  testing_support::FakeRestart restart_;
  testing_support::FakeResumer resumer_;
  std::unique_ptr<LocalControlServer> server_;
  CancelSource stopping_;
  bool run_ended_ = false;
  std::vector<std::shared_ptr<stream_protocol::socket>> clients_;
};

TEST_F(DaemonShutdownIpcTest, RepliesByRequestAndRestartResult) {
  struct Case {
    const char* label;
    std::string text;
    bool evaluation;
    bool mid_turn;
    RestartOutcome outcome;
    std::string reply;
    int stops;
    // The request went ahead, so the agents' fate is recorded.
    bool recorded;
  };
  // Without when_idle, a final stop goes ahead even during an evaluation; with it, the request is
  // refused. Relaunch rows expect 0 stops because the strategy, not the stopper, carries them out.
  // A failed start still records the agents' fate, since the request had been accepted, while the
  // foreground daemon is refused before anything is recorded. The outcome column has no effect on
  // the final rows.
  const std::vector<Case> cases = {
      {"agents neither keep nor end", ShutdownStopText("maybe", "final"), false, false, RestartOutcome::kRestarting,
       "67 shutdown: malformed request", 0, false},
      {"not JSON", "stop", false, false, RestartOutcome::kRestarting, "67 shutdown: malformed request", 0, false},
      {"when idle while an evaluation runs", ShutdownStopText("end", "final", true), true, false, RestartOutcome::kRestarting,
       "67 busy: an eval or a launch in admission is in progress", 0, false},
      {"final while an evaluation runs", ShutdownStopText("end", "final"), true, false, RestartOutcome::kRestarting,
       "83 stopping", 1, true},
      {"relaunch under way", ShutdownStopText("end", "relaunch"), false, false, RestartOutcome::kRestarting, "83 stopping", 0,
       true},
      {"relaunch behind an evaluation", ShutdownStopText("end", "relaunch"), true, false, RestartOutcome::kRestarting,
       "83 queued", 0, true},
      {"relaunch that failed to start", ShutdownStopText("end", "relaunch"), false, false, RestartOutcome::kFailed,
       "67 shutdown: restart failed to start; the daemon will retry", 0, true},
      {"relaunch of a foreground daemon", ShutdownStopText("end", "relaunch"), false, false, RestartOutcome::kNothingDone,
       "67 shutdown: foreground daemon \u2014 exit and restart it manually", 0, false},
      {"a relaunch is never held for a turn", ShutdownStopText("end", "relaunch", false, true), false, true,
       RestartOutcome::kRestarting, "83 stopping", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Drops the previous row's stop count, flag and cause. It must come before the workload and
    // strategy are set, because it replaces both.
    Rebuild();
    workload_->evaluation = c.evaluation;
    workload_->at_boundary = !c.mid_turn;
    strategy_->outcome = c.outcome;
    const size_t client = Send(c.text);
    EXPECT_EQ(Reply(client), c.reply);
    // Reading on to the close shows that one reply is all that such a client gets.
    EXPECT_EQ(Reply(client), "closed");
    EXPECT_EQ(stops_, c.stops);
    EXPECT_EQ(end_agents_->load(), c.recorded);
    if (c.stops > 0) EXPECT_EQ(stop_cause_->Reason(), "a local stop request (agents=end)");
  }
}

TEST_F(DaemonShutdownIpcTest, AHeldStopGoesAheadAtTheTurnBoundaryOrWhenTheWaitRunsOut) {
  {
    SCOPED_TRACE("the agent finishes its turn");
    workload_->at_boundary = false;
    const size_t client = Send(ShutdownStopText("keep", "final", false, true));
    // The number is the coordinator's max_turn_wait in seconds, the longest that the client may
    // have to wait for the second reply.
    EXPECT_EQ(Reply(client), "83 queued:300");
    AdvanceTurnWait(seconds(1));
    // The wait has looked at the agents again by now and found the turn still running, so it went
    // back to sleep.
    EXPECT_EQ(stops_, 0);
    workload_->at_boundary = true;
    AdvanceTurnWait(seconds(1));
    // The steady clock starts at one hour and was moved twice by 1 s. The stop therefore came at
    // the first look after the turn ended, far from the 300 s limit.
    EXPECT_EQ(clock_.SteadyNow().time_since_epoch(), std::chrono::hours(1) + seconds(2));
    EXPECT_EQ(Reply(client), "83 stopping");
    EXPECT_EQ(stops_, 1);
    EXPECT_EQ(stop_cause_->Reason(), "a local stop request (agents=keep)");
    EXPECT_FALSE(log_.Contains("Turn wait ran out"));
  }
  {
    SCOPED_TRACE("the turn never ends");
    Rebuild();
    // Set after Rebuild(), whose new workload starts at a boundary and would let the stop through
    // at once.
    workload_->at_boundary = false;
    const size_t client = Send(ShutdownStopText("end", "final", false, true));
    EXPECT_EQ(Reply(client), "83 queued:300");
    EXPECT_TRUE(log_.Contains("Shutdown held for a turn boundary, for at most 300s"));
    // 300 steps of 1 s end exactly at the limit. Every step waits for a fresh look at the agents,
    // the last one included, so the wait looks once more before it gives up.
    for (int i = 0; i < 300; ++i) AdvanceTurnWait(seconds(1));
    EXPECT_EQ(Reply(client), "83 stopping");
    EXPECT_EQ(stops_, 1);
    EXPECT_TRUE(end_agents_->load());
    EXPECT_TRUE(log_.Contains("Turn wait ran out; stopping with turns still running"));
  }
}

TEST_F(DaemonShutdownIpcTest, AHeldStopIsWithdrawnWhenTheClientHangsUp) {
  workload_->at_boundary = false;
  const size_t client = Send(ShutdownStopText("end", "final", false, true));
  EXPECT_EQ(Reply(client), "83 queued:300");
  // Hangs up while the stop is held; the server has to notice this although the client sends
  // nothing more.
  clients_[client]->close();
  EXPECT_TRUE(testing_support::WaitUntil([&] {
    io_.poll();
    return log_.Contains("Shutdown withdrawn: the client closed the connection while it was held");
  }));
  // Now both reasons to go ahead are offered, a turn boundary and time passing. A wait that had
  // survived the hang-up would stop the daemon here.
  workload_->at_boundary = true;
  clock_.Advance(seconds(5));
  io_.poll();
  EXPECT_EQ(stops_, 0);
  EXPECT_FALSE(end_agents_->load());
  EXPECT_FALSE(log_.Contains("Shutdown requested"));
  // Nobody sleeps on the clock any more, so the held wait has really ended and is not merely
  // waiting for a later tick.
  EXPECT_EQ(clock_.WaiterCount(), 0u);
}

}  // namespace
}  // namespace drav
