// Invocation round trips of the hub client against the loopback test server.

// The benchmark links no library for tools/: compile the test server here.
#include "tools/test_server/test_hub_server.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "core/async/event.h"
#include "core/async/spawn.h"
#include "core/fs/unique_fd.h"
#include "core/signalr/hub_connection.h"
#include "daemon/config/daemon_config.h"
#include "daemon/hub/daemon_hub.h"
#include "daemon/hub/hub_payload.h"
#include "daemon/recording/server_recorder_transport.h"
#include "tests/support/bearer_report_doubles.h"
#include "tests/tools/test_server/hub_test_support.h"
#include "tools/bench/peer_ratio.h"
#include "tools/test_server/test_recording_hub.h"
#if defined(DRAV_BENCH_OFFICIAL_CLIENT)
#include "tests/support/build_paths.h"
#include "tests/support/child_run.h"
#endif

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

// Goal: serial round trips at least twice the official JavaScript client's
// rate against the same server (a ratio of at most 0.5).
const drav::bench::PeerRatio kSerialInvokeRatio("hub invocation, serial", "official JS client, serial");
const drav::bench::PeerRatio kInFlightInvokeRatio("hub invocations, 32 in flight", "official JS client, 32 in flight");

std::string InvokeFigureName(size_t batch, bool official) {
  const std::string kind = batch == 1 ? "serial" : std::to_string(batch) + " in flight";
  return official ? "official JS client, " + kind : (batch == 1 ? "hub invocation, " : "hub invocations, ") + kind;
}

// The percentile `q` of sorted figures.
double Percentile(const std::vector<double>& sorted, double q) {
  return sorted[std::min(sorted.size() - 1, static_cast<size_t>(q * static_cast<double>(sorted.size())))];
}

// One connected client per benchmark run; `batch` invocations are kept in
// flight at once (1: strict request-answer round trips). The benchmark's
// loop runs on the client's own loop, as the daemon's callers do and as the
// official client's script times itself: no hand-off from another thread
// per batch.
void BM_HubInvokeRoundTrip(benchmark::State& state) {
  const auto batch = static_cast<size_t>(state.range(0));
  drav::test_server::TestHubServer server;
  if (!server.Start()) {
    state.SkipWithError("the test server cannot listen");
    return;
  }
  drav::testing_support::LoopThread loop;
  HubConnection hub(loop.executor(), HubConnectionOptions{.url = server.hub_url()},
                    drav::MakeShared<drav::testing_support::FixedAccessToken>(), drav::SystemClock());
  if (!loop.Run([&]() -> asio::awaitable<bool> { co_return static_cast<bool>(co_await hub.StartAsync()); })) {
    state.SkipWithError("the client cannot connect");
    return;
  }
  const std::vector<std::string> arguments = {R"({"agent_id":"a1","seq":42,"text":"small payload"})"};
  std::vector<double> round_trips_us;
  loop.Run([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    drav::bench::LoopTimer timer(state, InvokeFigureName(batch, false));
    for (auto _ : state) {
      auto started = std::chrono::steady_clock::now();
      if (batch == 1) {
        auto answer = co_await hub.InvokeAsync("Echo", arguments);
        benchmark::DoNotOptimize(answer);
      } else {
        size_t done = 0;
        drav::Event all_done(executor);
        for (size_t i = 0; i < batch; ++i) {
          drav::Spawn(executor, "bench invocation", InvokeOnce(hub, arguments, done, batch, all_done));
        }
        co_await all_done.Wait();
      }
      round_trips_us.push_back(
          std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - started).count());
    }
  });
  std::sort(round_trips_us.begin(), round_trips_us.end());
  state.counters["median_batch_us"] = Percentile(round_trips_us, 0.5);
  state.counters["p99_batch_us"] = Percentile(round_trips_us, 0.99);
  state.counters["invocations_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * batch), benchmark::Counter::kIsRate);
  loop.Run([&]() -> asio::awaitable<void> { co_await hub.StopAsync(); });
}
BENCHMARK(BM_HubInvokeRoundTrip)->Arg(1)->Arg(32)->UseRealTime();

// The least a serial round trip over loopback TCP costs on this machine:
// two threads, one writing a frame the size of an invocation and blocking
// in its read, the other echoing it, with no work on either side. Each
// round trip wakes each thread once, so on two cores it is mostly the cost
// of a wake-up across cores. Against the official client's serial time
// ("loopback floor" in the ratio lines) it is the most that any client
// could gain over it here.
const drav::bench::PeerRatio kFloorRatio("loopback floor, serial", "official JS client, serial");

void BM_LoopbackRoundTripFloor(benchmark::State& state) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 1) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (listener >= 0) close(listener);
    state.SkipWithError("cannot listen on loopback");
    return;
  }
  // About the size of an "Echo" invocation and of its completion.
  constexpr size_t kFrame = 128;
  const int one = 1;
  std::thread echo([listener, one] {
    const int peer = accept(listener, nullptr, nullptr);
    if (peer < 0) return;
    setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    char frame[kFrame];
    while (drav::ReadExact(peer, frame, kFrame) && drav::WriteAll(peer, std::string_view(frame, kFrame)) == 0) {
    }
    close(peer);
  });
  const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  bool connected = client >= 0 && connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  if (connected) setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  char frame[kFrame] = {};
  {
    drav::bench::LoopTimer timer(state, "loopback floor, serial");
    for (auto _ : state) {
      if (!connected || drav::WriteAll(client, std::string_view(frame, kFrame)) != 0 ||
          !drav::ReadExact(client, frame, kFrame)) {
        state.SkipWithError("the loopback round trip failed");
        break;
      }
    }
  }
  if (client >= 0) {
    shutdown(client, SHUT_RDWR);
    close(client);
  }
  if (!connected) shutdown(listener, SHUT_RDWR);
  echo.join();
  close(listener);
}
BENCHMARK(BM_LoopbackRoundTripFloor)->UseRealTime();

#if defined(DRAV_BENCH_OFFICIAL_CLIENT)
// The same invocations from the official JavaScript client (the pinned
// @microsoft/signalr of tools/conformance, installed by scripts/install-peers)
// against the same test server, in a node process of its own. The script
// times its batches itself; its figures are this benchmark's counters.
double FigureOf(const std::string& line, const std::string& name) {
  const size_t at = line.find("\"" + name + "\":");
  return at == std::string::npos ? 0 : std::stod(line.substr(at + name.size() + 3));
}

void BM_OfficialClientInvokeRoundTrip(benchmark::State& state) {
  const auto batch = static_cast<size_t>(state.range(0));
  const std::filesystem::path conformance = std::filesystem::path(DRAV_SOURCE_DIR) / "tools" / "conformance";
  if (!std::filesystem::exists(conformance / "node_modules" / "@microsoft" / "signalr")) {
    state.SkipWithError("tools/conformance/node_modules is missing (run scripts/install-peers)");
    return;
  }
  drav::test_server::TestHubServer server;
  if (!server.Start()) {
    state.SkipWithError("the test server cannot listen");
    return;
  }
  const size_t batches = batch == 1 ? 10000 : 1000;
  double per_s = 0, median_us = 0, p99_us = 0;
  for (auto _ : state) {
    const drav::testing_support::ChildResult run = drav::testing_support::RunChild(
        {"/usr/bin/env", "node", (conformance / "official_client_bench.js").string(), server.hub_url(),
         std::to_string(batch), std::to_string(batches)},
        {.timeout = std::chrono::minutes(2)});
    per_s = FigureOf(run.stdout_text, "invocations_per_s");
    if (run.exit_code != 0 || per_s <= 0) {
      state.SkipWithError(("the official client failed\n" + run.stdout_text + run.stderr_text).c_str());
      return;
    }
    median_us = FigureOf(run.stdout_text, "median_batch_us");
    p99_us = FigureOf(run.stdout_text, "p99_batch_us");
  }
  state.counters["invocations_per_s"] = per_s;
  state.counters["median_batch_us"] = median_us;
  state.counters["p99_batch_us"] = p99_us;
  drav::bench::PeerFigures::Instance().Add(InvokeFigureName(batch, true), 1, static_cast<double>(batch) / per_s);
}
BENCHMARK(BM_OfficialClientInvokeRoundTrip)->Arg(1)->Arg(32)->Iterations(1)->UseRealTime();
#endif

class DiscardedLines final : public drav::RecorderLog {
 public:
  void Write(std::string_view) override {}
};

class EveryClaimKept final : public drav::IRecordingClaimCheck {
 public:
  bool Keeps(const drav::RecordingSource&) const override { return true; }
};

// A full batch of transcript lines as a recorder sends it.
drav::TranscriptBatch HundredLines() {
  drav::TranscriptBatch batch{.session_id = "bench-session", .vendor = "claude"};
  batch.line_numbers.emplace();
  for (int32_t i = 0; i < 100; ++i) {
    batch.lines.push_back(R"({"type":"assistant","uuid":"9b2f5c1e-4d3a-4b8f-a1c2-)" + std::to_string(100000 + i) +
                          R"(","message":{"role":"assistant","content":[{"type":"text","text":"Reading the parser )"
                          R"(and its tests before changing the tokenizer."}]}})");
    batch.line_numbers->push_back(i);
  }
  return batch;
}

// A 100-line batch through the recording transport (counting, the silence
// check and the 45 s answer bound) against a plain invocation of the same
// batch (written the same way) on the same connection, alternately in one
// run. "ratio" is the transport's median over the plain median.
void BM_RecordingBatchThroughTransport(benchmark::State& state) {
  drav::test_server::TestHubServer server;
  drav::test_server::TestRecordingHub recording_hub(server);
  if (!server.Start()) {
    state.SkipWithError("the test server cannot listen");
    return;
  }
  drav::testing_support::LoopThread loop;
  drav::DaemonConfig config;
  config.hub.server_url = server.base_url();
  DiscardedLines lines;
  EveryClaimKept claims;
  std::unique_ptr<drav::ServerRecorderTransport> transport;
  HubConnection* hub = nullptr;
  loop.Do([&] {
    auto built =
        drav::DaemonHub::Build(loop.executor(), config, drav::MakeShared<drav::testing_support::FixedAccessToken>(),
                               drav::MakeShared<drav::testing_support::IgnoredBearerReports>(), drav::SystemClock());
    hub = built.get();
    transport = std::make_unique<drav::ServerRecorderTransport>(loop.executor(), std::move(built),
                                                                drav::SystemClock(), lines, claims);
  });
  const drav::RecordingSource source{.session_id = "bench-session", .vendor = "claude"};
  if (!loop.Run([&]() -> asio::awaitable<bool> {
        co_return static_cast<bool>(co_await transport->ConnectAsync(source, {}));
      })) {
    state.SkipWithError("the transport cannot connect");
    return;
  }
  const drav::TranscriptBatch batch = HundredLines();
  std::vector<double> plain_us;
  std::vector<double> transport_us;
  for (auto _ : state) {
    auto started = std::chrono::steady_clock::now();
    const bool plain_ok = loop.Run([&]() -> asio::awaitable<bool> {
      drav::Result<std::string> payload = drav::hub_payload::Arg(batch);
      co_return payload && co_await hub->InvokeAsync("SendTranscriptBatch2", {std::move(*payload)});
    });
    auto middle = std::chrono::steady_clock::now();
    const bool sent_ok = loop.Run([&]() -> asio::awaitable<bool> {
      co_return static_cast<bool>(co_await transport->SendBatchAsync(batch, {}));
    });
    auto ended = std::chrono::steady_clock::now();
    if (!plain_ok || !sent_ok) {
      state.SkipWithError("a batch failed");
      break;
    }
    plain_us.push_back(std::chrono::duration<double, std::micro>(middle - started).count());
    transport_us.push_back(std::chrono::duration<double, std::micro>(ended - middle).count());
  }
  if (!plain_us.empty()) {
    std::sort(plain_us.begin(), plain_us.end());
    std::sort(transport_us.begin(), transport_us.end());
    const double plain = plain_us[plain_us.size() / 2];
    const double through = transport_us[transport_us.size() / 2];
    state.counters["plain_median_us"] = plain;
    state.counters["transport_median_us"] = through;
    state.counters["ratio"] = through / plain;
  }
  loop.Run([&]() -> asio::awaitable<void> { co_await transport->DisposeAsync(); });
  loop.Do([&] { transport.reset(); });
}
BENCHMARK(BM_RecordingBatchThroughTransport)->UseRealTime();

}  // namespace
