// Invocation round trips of the hub client against the loopback test server.
//
// Goals, as ratios against the official JavaScript client in the same run:
// CPU per invocation at most 0.5x its CPU on two cores, at least twice its
// rate on one core, at least 1.5x its rate at 32 in flight, and no system
// call per round trip that does nothing, with the loop thread sleeping
// between messages (no spinning).
//
// Measured 2027-01-02, release build, `nproc` 15 with other engineers'
// builds beside (load average 9 to 14), medians of 5 repetitions:
//   taskset -c 9,10 hub_roundtrip_perftest --benchmark_repetitions=5 \
//     --benchmark_filter='BM_HubInvokeRoundTrip|BM_OfficialClient'
// and the same under taskset -c 12 for one core. Two cores, serial: CPU
// 0.21x-0.53x, rate 1.1x-3.0x (the machine swings between runs where the
// loop thread sleeps on 0.4 and on 1.0 of the round trips); 32 in flight:
// CPU 0.45x-0.62x, rate 1.0x-1.5x. One core, serial: CPU 0.29x-0.33x,
// rate 2.1x-2.35x; 32 in flight: CPU 0.53x, rate 1.35x-1.39x. Before and
// after the changes below, runs taken in turn, the ratios stay within the
// same spread: the machine's swings are larger than what changed.
//
// System calls of the client's loop thread per serial round trip, counted
// with `strace -f -ff -e trace=epoll_wait,recvmsg,sendmsg,...` on the thread
// that connects to the test server (per sendmsg, one per invocation):
//   before: 5 epoll_wait (4 with a zero timeout that find nothing, each
//   socket wake-up also reporting writability), 2 recvmsg (1 EAGAIN),
//   1 sendmsg.
//   after: 4 epoll_wait (3 with a zero timeout), 2 recvmsg (1 EAGAIN),
//   1 sendmsg; wake-ups report readability only. At 32 in flight the
//   wake-ups that reported only writability (1257 of 1864 epoll_wait in
//   a 0.3 s run) are gone (3 of 1939).
// An invocation's caller now waits once, for its answer, not for its write
// and then its answer; the socket is watched for writability only while a
// write cannot finish at once. What is left is Asio's (Boost 1.81): the
// zero-timeout epoll_wait is its scheduler polling before each round of
// handlers posted by the one before it (an answer wakes its caller, the
// caller wakes the writer, the write's completion is posted), and the
// EAGAIN recvmsg is its speculative read before a wait; waiting for
// readability instead (async_wait) re-arms the descriptor with an epoll_ctl
// each time, one system call for another.

// The benchmark links no library for tools/: compile the test server here.
#include "tools/test_server/test_hub_server.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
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

// Serial round trips at least twice the official JavaScript client's rate
// against the same server (a ratio of at most 0.5).
const drav::bench::PeerRatio kSerialInvokeRatio("hub invocation, serial", "official JS client, serial");
const drav::bench::PeerRatio kInFlightInvokeRatio("hub invocations, 32 in flight", "official JS client, 32 in flight");
// The same pairs for the CPU time each side's client spends per invocation
// (ours: its loop thread; the official client: its whole node process).
const drav::bench::PeerRatio kSerialCpuRatio("hub CPU per invocation, serial", "official JS client CPU, serial");
const drav::bench::PeerRatio kInFlightCpuRatio("hub CPU per invocation, 32 in flight",
                                               "official JS client CPU, 32 in flight");

std::string InvokeFigureName(size_t batch, bool official) {
  const std::string kind = batch == 1 ? "serial" : std::to_string(batch) + " in flight";
  return official ? "official JS client, " + kind : (batch == 1 ? "hub invocation, " : "hub invocations, ") + kind;
}

std::string CpuFigureName(size_t batch, bool official) {
  const std::string kind = batch == 1 ? "serial" : std::to_string(batch) + " in flight";
  return official ? "official JS client CPU, " + kind : "hub CPU per invocation, " + kind;
}

// The calling thread's CPU time (user and system) and its voluntary context
// switches: each is one wait of the thread that put it to sleep.
struct ThreadUsage {
  double cpu_seconds = 0;
  double sleeps = 0;
  static ThreadUsage Now() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    auto seconds = [](const timeval& t) {
      return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return {seconds(usage.ru_utime) + seconds(usage.ru_stime), static_cast<double>(usage.ru_nvcsw)};
  }
};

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
  ThreadUsage used;
  loop.Run([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    const ThreadUsage before = ThreadUsage::Now();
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
    const ThreadUsage after = ThreadUsage::Now();
    used = {after.cpu_seconds - before.cpu_seconds, after.sleeps - before.sleeps};
  });
  const double calls = static_cast<double>(state.iterations() * batch);
  state.counters["cpu_us_per_call"] = used.cpu_seconds * 1e6 / calls;
  state.counters["sleeps_per_call"] = used.sleeps / calls;
  drav::bench::PeerFigures::Instance().Add(CpuFigureName(batch, false), static_cast<int64_t>(state.iterations()),
                                           used.cpu_seconds / calls);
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
  double per_s = 0, median_us = 0, p99_us = 0, cpu_us = 0;
  for (auto _ : state) {
    const drav::testing_support::ChildResult run =
        drav::testing_support::RunChild({"/usr/bin/env", "node", (conformance / "official_client_bench.js").string(),
                                         server.hub_url(), std::to_string(batch), std::to_string(batches)},
                                        {.timeout = std::chrono::minutes(2)});
    per_s = FigureOf(run.stdout_text, "invocations_per_s");
    if (run.exit_code != 0 || per_s <= 0) {
      state.SkipWithError(("the official client failed\n" + run.stdout_text + run.stderr_text).c_str());
      return;
    }
    median_us = FigureOf(run.stdout_text, "median_batch_us");
    p99_us = FigureOf(run.stdout_text, "p99_batch_us");
    cpu_us = FigureOf(run.stdout_text, "cpu_us_per_call");
  }
  state.counters["invocations_per_s"] = per_s;
  state.counters["median_batch_us"] = median_us;
  state.counters["p99_batch_us"] = p99_us;
  state.counters["cpu_us_per_call"] = cpu_us;
  drav::bench::PeerFigures::Instance().Add(InvokeFigureName(batch, true), 1, static_cast<double>(batch) / per_s);
  drav::bench::PeerFigures::Instance().Add(CpuFigureName(batch, true), 1, cpu_us / 1e6);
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
    transport = std::make_unique<drav::ServerRecorderTransport>(loop.executor(), std::move(built), drav::SystemClock(),
                                                                lines, claims);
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
      co_return payload&& co_await hub->InvokeAsync("SendTranscriptBatch2", {std::move(*payload)});
    });
    auto middle = std::chrono::steady_clock::now();
    const bool sent_ok = loop.Run(
        [&]() -> asio::awaitable<bool> { co_return static_cast<bool>(co_await transport->SendBatchAsync(batch, {})); });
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
