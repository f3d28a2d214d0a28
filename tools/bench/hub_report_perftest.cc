// Terminal output is a hot path: every hosted agent's screen is mirrored to
// the server in 4 KiB chunks.
//
// ServerConnection::SendTerminalOutputAsync (record built and written per
// chunk) against HubConnection::SendAsync with the same argument bytes
// prebuilt, both to the loopback test server. Goal: at least 0.8x the rate
// of the prebuilt sends.

// The benchmark links no library for tools/: compile the test server here.
#include "tools/test_server/test_hub_server.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "core/json/codec.h"
#include "core/signalr/hub_connection.h"
#include "daemon/config/daemon_config.h"
#include "daemon/hub/server_connection.h"
#include "tests/support/bearer_report_doubles.h"
#include "tests/support/hub_subscriber_doubles.h"
#include "tests/support/no_agents_registration_source.h"
#include "tests/support/server_connection_parts.h"
#include "tests/tools/test_server/hub_test_support.h"

namespace {

namespace asio = boost::asio;
// Measures the sending of terminal chunks over a real loopback connection in two ways: through the
// daemon's server connection, which gets the output record on every send, and through a bare hub
// connection, which gets an argument serialized once beforehand. Each benchmark starts its own
// test server and loop thread, connects, and then sends 64 chunks per iteration from one coroutine
// on that loop. Both report the same payload size, so their byte rates compare directly.
constexpr size_t kChunk = 4096;
constexpr int kChunksPerIteration = 64;

// A 4 KiB chunk as Base64 text (the caller encodes it).
std::string Chunk() {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Base64 turns each 3 bytes into 4 characters, with one more group for the remainder: 4096 / 3 =
  // 1365 groups, and 1365 * 4 + 4 = 5464 characters.
  std::string text(kChunk / 3 * 4 + 4, '=');
  // Stepping by 7 through 64 characters visits all of them before repeating, since 7 and 64 share
  // no factor; index 10 gives 70 % 64 = 6, which is 'G'.
  for (size_t i = 0; i + 4 < text.size(); ++i) text[i] = kAlphabet[(i * 7) % kAlphabet.size()];
  return text;
}

void BM_SendTerminalOutput(benchmark::State& state) {
  drav::test_server::TestHubServer server;
  if (!server.Start()) return state.SkipWithError("the test server cannot listen");
  drav::testing_support::LoopThread loop;
  drav::DaemonConfig config;
  config.hub.server_url = server.base_url();
  config.hub.name = "bench";
  drav::NoAgentsRegistrationSource no_agents;
  drav::testing_support::NoDisabledSessions no_disabled_sessions;
  std::shared_ptr<drav::ServerConnection> connection;
  loop.Do([&] {
    connection = drav::testing_support::PlainServerConnection(loop.executor(), config, no_agents, no_disabled_sessions);
  });
  if (!loop.Run([&]() { return connection->ConnectAsync({}, drav::testing_support::TestRequestAnswerers()); }))
    return state.SkipWithError("cannot connect");
  const drav::TerminalOutput output{"agent-1", Chunk()};
  for (auto _ : state) {
    // One hand-off to the loop thread covers all 64 sends, which are awaited one after another, so
    // the cost of crossing threads is spread over the batch.
    loop.Run([&]() -> asio::awaitable<void> {
      for (int i = 0; i < kChunksPerIteration; ++i) {
        const drav::Result<void> sent = co_await connection->reports().SendTerminalOutputAsync(output);
        benchmark::DoNotOptimize(sent);
      }
    });
  }
  // Counts the 4096 raw bytes a chunk represents, not its 5464 Base64 characters: 64 * 4096 =
  // 262144 bytes per iteration.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunksPerIteration * kChunk));
  loop.Run([&]() { return connection->DisposeAsync(); });
  // The reference is dropped on the loop thread, where the connection was made, and only after its
  // disposal has been run.
  loop.Do([&] { connection.reset(); });
}
// The sends run on the loop thread, so the CPU time of the benchmark's own thread would miss them;
// wall time covers them.
BENCHMARK(BM_SendTerminalOutput)->UseRealTime();

void BM_HubSendPrebuilt(benchmark::State& state) {
  drav::test_server::TestHubServer server;
  if (!server.Start()) return state.SkipWithError("the test server cannot listen");
  drav::testing_support::LoopThread loop;
  drav::signalr::HubConnection hub(loop.executor(), drav::signalr::HubConnectionOptions{.url = server.hub_url()},
                                   drav::MakeShared<drav::testing_support::FixedAccessToken>(), drav::SystemClock());
  if (!loop.Run([&]() -> asio::awaitable<bool> { co_return static_cast<bool>(co_await hub.StartAsync()); })) {
    return state.SkipWithError("the client cannot connect");
  }
  // Serialized once, outside the timed loop, so the iterations below do not pay for writing the
  // record.
  const std::string argument = *drav::json::Write(drav::TerminalOutput{"agent-1", Chunk()}, drav::json::HubOptions());
  for (auto _ : state) {
    loop.Run([&]() -> asio::awaitable<void> {
      for (int i = 0; i < kChunksPerIteration; ++i) {
        const drav::Result<void> sent = co_await hub.SendAsync("SendTerminalOutput", {argument});
        benchmark::DoNotOptimize(sent);
      }
    });
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunksPerIteration * kChunk));
  loop.Run([&]() -> asio::awaitable<void> { co_await hub.StopAsync(); });
}
BENCHMARK(BM_HubSendPrebuilt)->UseRealTime();

}  // namespace
