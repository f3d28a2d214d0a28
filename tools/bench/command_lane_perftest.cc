// The ordered command lane over loopback: numbered launches sent by the test
// server, admitted in sequence, run as instant work, and acknowledged back;
// the server confirms a prefix every 128 commands, as the real one does.

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>

#include "daemon/config/daemon_config.h"
#include "daemon/hub/sequenced_command_processor.h"
#include "daemon/hub/server_connection.h"
#include "tests/support/hub_subscriber_doubles.h"
#include "tests/support/no_agents_registration_source.h"
#include "tests/support/server_connection_parts.h"
#include "tests/tools/test_server/hub_test_support.h"
#include "tools/test_server/test_hub_server.h"

namespace {

// Every agent live; the answers go over the connection.
class LivePeer final : public drav::ICommandLanePeer {
 public:
  // Keeps only a reference, so the connection must outlive this peer and with it the lane that
  // holds the peer.
  explicit LivePeer(drav::ServerConnection& connection) : connection_(connection) {}
  std::optional<drav::AgentLiveness> Liveness(const std::string&) override { return drav::AgentLiveness::kLive; }
  // The benchmark sends launches only, so no stop needs a known target.
  bool StopTargetKnown(const std::string&) override { return false; }
  void SendAck(const drav::CommandAck& ack) override { connection_.calls().CommandAckAsync(ack); }
  void SendRejection(const drav::CommandRejected& r) override { connection_.calls().CommandRejectedAsync(r); }

 private:
  drav::ServerConnection& connection_;
};

namespace asio = boost::asio;
using drav::CommandOutcome;
using drav::CommandOutcomeKind;

// Also the most launches the benchmark leaves unanswered at once: it waits for acknowledgements at
// each multiple of this number before sending more.
constexpr int64_t kPrefixEvery = 128;

// Carries the count from the server's message observer to the benchmark's thread. It is never
// reset, so it is compared with the running sequence number and not with a per-iteration figure.
class AckCounter {
 public:
  void Add() {
    {
      // The lock is released before the notification, so a woken waiter does not run straight into
      // a mutex that is still held.
      std::lock_guard lock(mutex_);
      ++acks_;
    }
    changed_.notify_all();
  }
  // Returns at once when the count is already reached, and false when it is still short after 30
  // seconds. The predicate is checked again after each wake-up, so a spurious one does no harm.
  bool WaitFor(int64_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return acks_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int64_t acks_ = 0;
};

// One number fills three fields: Launch(7) gives agent-7, seq 7 and command c7. The epoch must be
// the same string as in the lane's options and the daemon's config.
std::string Launch(int64_t seq) {
  const std::string n = std::to_string(seq);
  return R"({"agent_id":"agent-)" + n + R"(","epoch":"bench","seq":)" + n + R"(,"command_id":"c)" + n + R"("})";
}

void BM_CommandLaneOverLoopback(benchmark::State& state) {
  const auto batch = static_cast<int64_t>(state.range(0));
  drav::test_server::TestHubServer server;
  if (!server.Start()) {
    state.SkipWithError("the test server cannot listen");
    return;
  }
  AckCounter acks;
  // Counts each CommandAck message, whatever its state or sequence number.
  server.SetMessageObserver([&](const drav::test_server::ReceivedMessage& received) {
    if (received.message.target == "CommandAck") acks.Add();
  });
  drav::DaemonConfig config;
  config.hub.name = "bench";
  config.hub.server_url = server.base_url();
  config.hub.daemon_epoch = "bench";
  drav::testing_support::LoopThread loop;
  drav::NoAgentsRegistrationSource no_agents;
  drav::testing_support::NoDisabledSessions no_disabled_sessions;
  std::shared_ptr<drav::ServerConnection> connection;
  std::shared_ptr<drav::SequencedCommandProcessor> lane;
  // The connection and the lane are built on the loop's thread, the one whose executor they are
  // given.
  loop.Do([&] {
    connection = drav::testing_support::PlainServerConnection(loop.executor(), config, no_agents, no_disabled_sessions);
    lane = std::make_shared<drav::SequencedCommandProcessor>(
        loop.executor(), drav::SequencedProcessorOptions{.epoch = "bench", .clock = drav::SystemClock()},
        drav::MakeShared<LivePeer>(*connection));
    auto commands = drav::MakeShared<drav::testing_support::ScriptedAgentCommands>();
    commands->launch = [&](drav::LaunchAgentCommand command) -> asio::awaitable<void> {
      // Copied out because the work below captures it by value: the lane may run that work after
      // this handler and its command are gone.
      const std::string agent_id = command.agent_id.value_or("");
      // The epoch, command id and sequence number are dereferenced unchecked; Launch() always sets
      // them.
      lane->Submit(drav::SequencedItem{.epoch = *command.epoch,
                                       .command_id = *command.command_id,
                                       .agent_id = agent_id,
                                       .seq = *command.seq},
                   [agent_id]() -> asio::awaitable<drav::Result<CommandOutcome>> {
                     co_return CommandOutcome{.kind = CommandOutcomeKind::kLaunchExecuted, .agent_id = agent_id};
                   });
      // Makes the lambda a coroutine, which its awaitable return type needs. The handler only
      // submits and does not wait for the work.
      co_return;
    };
    commands->prefix = [&](const drav::AckProcessedPrefix& prefix) { lane->AckPrefix(prefix.epoch, prefix.up_to_seq); };
    // Subscribed, and the lane started and marked ready, before the connection is opened, so the
    // first launch finds its handler in place.
    connection->SubscribeAgentCommands(commands);
    lane->Start();
    lane->MarkReady();
  });
  const auto connected = loop.Run([&]() -> asio::awaitable<drav::Result<void>> {
    co_return co_await connection->ConnectAsync({}, drav::testing_support::TestRequestAnswerers());
  });
  if (!connected) {
    state.SkipWithError("the daemon cannot register");
    return;
  }
  // Lives outside the timing loop: the epoch stays the same, so the numbering must run on from one
  // iteration to the next.
  int64_t seq = 0;
  for (auto _ : state) {
    const int64_t end = seq + batch;
    while (seq < end) {
      // The next multiple of 128 or the end of the batch, whichever is nearer. From seq 0 with a
      // batch of 1024 it is 128, then 256, and so on. With a batch of 100 the second iteration
      // would stop at 128 and then at 200, so no multiple is skipped.
      const int64_t window_end = std::min(end, (seq / kPrefixEvery + 1) * kPrefixEvery);
      while (seq < window_end) server.InvokeClient("LaunchAgent", {Launch(++seq)});
      if (!acks.WaitFor(seq)) {
        // The two counts tell a lane that rejected commands from one that went silent.
        const auto records = server.Records();
        const std::string what = "acknowledgements stopped coming (acks " +
                                 std::to_string(drav::test_server::CountMessages(
                                     records, drav::signalr::MessageType::kInvocation, "CommandAck")) +
                                 ", rejections " +
                                 std::to_string(drav::test_server::CountMessages(
                                     records, drav::signalr::MessageType::kInvocation, "CommandRejected")) +
                                 ")";
        state.SkipWithError(what.c_str());
        return;
      }
      if (seq % kPrefixEvery == 0) {
        server.InvokeClient("AckProcessedPrefix", {R"({"epoch":"bench","up_to_seq":)" + std::to_string(seq) + "}"});
      }
    }
  }
  // The rate is taken over wall time because of UseRealTime() below; the work runs largely on
  // other threads, which this thread's CPU time would miss.
  state.counters["commands_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * batch), benchmark::Counter::kIsRate);
  // The lane goes first, since its peer sends acknowledgements through the connection.
  loop.Run([&]() -> asio::awaitable<void> {
    co_await lane->DisposeAsync();
    co_await connection->DisposeAsync();
  });
  loop.Do([&] {
    // Released on the loop's thread, the lane before the connection its peer refers to.
    lane.reset();
    connection.reset();
  });
}
BENCHMARK(BM_CommandLaneOverLoopback)->Arg(1024)->UseRealTime();

}  // namespace
