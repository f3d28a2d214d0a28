// Invocation round trips of the hub client against the loopback test server.

// The benchmark links no library for tools/: compile the test server here.
#include "tools/test_server/test_hub_server.h"

#include <benchmark/benchmark.h>

#include <algorithm>

#include "core/async/event.h"
#include "core/async/spawn.h"
#include "core/signalr/hub_connection.h"
#include "tests/tools/test_server/hub_test_support.h"

namespace {

using drav::signalr::HubConnection;
using drav::signalr::HubConnectionOptions;
namespace asio = boost::asio;

// Parameters, not lambda captures: they must live as long as the coroutine.
asio::awaitable<void> InvokeOnce(HubConnection& hub, const std::vector<std::string>& arguments, size_t& done,
                                 size_t batch, drav::Event& all_done) {
  auto answer = co_await hub.InvokeAsync("Echo", arguments);
  benchmark::DoNotOptimize(answer);
  if (++done == batch) all_done.Set();
}

// One connected client per benchmark run; `batch` invocations are kept in
// flight at once (1: strict request-answer round trips).
void BM_HubInvokeRoundTrip(benchmark::State& state) {
  const auto batch = static_cast<size_t>(state.range(0));
  drav::test_server::TestHubServer server;
  if (!server.Start()) {
    state.SkipWithError("the test server cannot listen");
    return;
  }
  drav::testing_support::LoopThread loop;
  HubConnection hub(loop.executor(), HubConnectionOptions{.url = server.hub_url()});
  if (!loop.Run([&]() -> asio::awaitable<bool> { co_return static_cast<bool>(co_await hub.StartAsync()); })) {
    state.SkipWithError("the client cannot connect");
    return;
  }
  const std::vector<std::string> arguments = {R"({"agent_id":"a1","seq":42,"text":"small payload"})"};
  std::vector<double> round_trips_us;
  for (auto _ : state) {
    auto started = std::chrono::steady_clock::now();
    loop.Run([&]() -> asio::awaitable<void> {
      size_t done = 0;
      auto executor = co_await asio::this_coro::executor;
      drav::Event all_done(executor);
      for (size_t i = 0; i < batch; ++i) {
        drav::Spawn(executor, "bench invocation", InvokeOnce(hub, arguments, done, batch, all_done));
      }
      co_await all_done.Wait();
    });
    round_trips_us.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - started).count());
  }
  std::sort(round_trips_us.begin(), round_trips_us.end());
  state.counters["median_batch_us"] = round_trips_us[round_trips_us.size() / 2];
  state.counters["invocations_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * batch), benchmark::Counter::kIsRate);
  loop.Run([&]() -> asio::awaitable<void> { co_await hub.StopAsync(); });
}
BENCHMARK(BM_HubInvokeRoundTrip)->Arg(1)->Arg(32)->UseRealTime();

}  // namespace
