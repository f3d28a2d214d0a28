// Invocation round trips of the hub client against the loopback test server.
//
// Goals, as ratios against the official JavaScript client in the same run:
// CPU per invocation at most 0.5x its CPU on two cores, at least twice its
// rate on one core, at least 1.5x its rate at 32 in flight, and no system
// call per round trip that does nothing, with the loop thread sleeping
// between messages (no spinning).
//
// The loop thread's polls, reads and writes per invocation are counters
// (epoll_waits, empty_polls: a zero time-out that found nothing, recvmsgs,
// eagain_reads, sendmsgs), counted in this binary; `strace -f -ff -e
// trace=epoll_wait,recvmsg,sendmsg` on the thread that connects to the test
// server gives the same figures.
//
// The test server's thread is measured too (server_cpu_us_per_call,
// server_busy: its share of one core over the run), beside the official
// client's runs as well; loop_busy and system_share are the loop thread's
// share of one core and the kernel's share of its CPU.
//
// Measured 2027-01-03, release build, load average 2.5 to 3.9, medians of 5
// repetitions, the binary before and after the client's change below run
// back to back twice, on two cores (taskset -c 3,4) and one (taskset -c 4).
// The invocations that the callers its reader resumes queue now leave in one
// frame once those callers are done (ResumeAnswered), and the batch's last
// answer resumes this benchmark's loop there too (InvokeOnce), as
// Promise.all does in the official client's script: a batch of 32 is one
// sendmsg where it was two (the first went out alone and the server
// answered it alone). Before -> after:
//   two cores, 32 in flight: rate 1.43x/1.48x -> 1.47x/1.50x (ours
//   265.9k/268.8k -> 274.7k/276.2k calls/s, the official client's 182k to
//   187k), CPU 2.07/2.06 -> 1.84/1.84 us per call (0.42x/0.41x -> 0.37x),
//   the server's CPU per call 1.96/1.95 -> 1.59/1.60 us (busy 52% -> 44%);
//   per call 0.0625 -> 0.031 sendmsg, 0.12 -> 0.061 epoll_wait (0.057 ->
//   0.030 empty), 0.125 -> 0.092 recvmsg (0.031 EAGAIN).
//   two cores, serial: 1.20x/1.18x -> 1.19x/1.18x, CPU 0.47x -> 0.48x/0.47x;
//   per call 1 epoll_wait, 2 recvmsg, 1 sendmsg, under 0.002 empty polls
//   before and after.
//   one core, 32 in flight: 1.90x/1.96x -> 2.19x/2.22x, CPU 0.35x -> 0.28x/
//   0.30x. One core, serial: 2.32x/2.28x -> 2.66x/2.32x (the official
//   client's rate moved, ours 57.3k/56.2k -> 57.3k/57.2k), the counters
//   unchanged (0.25 empty polls, 1.75 recvmsg per call).
// The harness's change alone (the old client with the inline resume) halves
// the polls at 32 in flight but keeps the two writes, and the rate (270.9k/
// 267.2k). The 1.5x at 32 in flight is met in one round of two: this loop
// keeps exactly 32 in flight and waits for all of them, so the two sides
// take turns and never overlap. A batch takes 116 us, our loop's CPU for it
// (59 us) and the test server's (51 us) one after the other, and the rest
// the two wake-ups; the official client's batch takes 171 us, of which the
// server 49 us. Neither side is full (our loop 51%, the server 44%).
// Earlier, 2027-01-03 (load average 3 to 12), the test server's writer
// change below, the binary before and after it run back to back twice:
//   taskset -c 3,4 hub_roundtrip_perftest --benchmark_repetitions=5 \
//     --benchmark_filter='BM_HubInvokeRoundTrip|BM_OfficialClient'
// and the same under taskset -c 4 for one core. Before -> after:
//   two cores, serial: CPU 20.5/20.7 -> 20.7/20.7 us per call, 0.47x the
//   official client's (43.9 us) in all four runs; rate 1.23x/1.24x ->
//   1.24x/1.21x.
//   two cores, 32 in flight: rate 1.25x/1.20x -> 1.44x/1.47x (ours 138k/135k
//   -> 276k/271k calls/s, the official client's 110k/112k -> 192k/184k), CPU
//   0.60x/0.62x -> 0.40x/0.41x. The test server's CPU per call 6.2-6.3 ->
//   1.9 us with our client (busy 86% -> 52%), 5.7 -> 1.2-1.5 us with the
//   official one (63% -> 24-28%): it is no longer the bound. Neither side
//   is full now (our loop 55%, the server 52%): what is left is the
//   turnaround of a batch, two wake-ups across cores.
//   one core, serial: 2.32x/2.32x -> 2.32x/2.31x the rate, CPU 0.29x.
//   one core, 32 in flight: 1.30x/1.25x -> 1.89x/1.91x, CPU 0.57x -> 0.35x.
// The test server used to write each answer as a frame of its own by its own
// write: one sendmsg per answer. It now writes the whole records queued
// together in one frame (tools/test_server/test_hub_server.cc), as a SignalR
// server does, which both clients read: at 32 in flight 2 sendmsg per batch
// (the batch's first invocation arrives alone and is answered alone) where
// there were 32 (`strace -f -ff -e trace=sendmsg,recvmsg,epoll_wait` on its
// thread: 3012 sendmsg for 3008 calls before, 818 for 13024 after; with the
// official client 1204 for 38400 calls, 1200 of them frames of several
// records).
// System calls of the loop thread per serial round trip on two cores
// (strace -f -ff -e trace=epoll_wait,recvmsg,sendmsg,epoll_ctl): 1.03
// epoll_wait, 2 recvmsg (1 EAGAIN), 1 sendmsg, no epoll_ctl. At 32 in flight
// per call (counters): 0.80 -> 0.12 recvmsg (0.18 -> 0.06 EAGAIN), 0.0625
// sendmsg.
// The EAGAIN recvmsg stays. Waiting for readability before reading (when the
// last read came back short) was built and measured: Asio's reactor (Boost
// 1.81, epoll_reactor.ipp start_op) queues an operation that may not read
// speculatively, a wait among them, only after an EPOLL_CTL_MOD that re-arms
// the edge-triggered descriptor, so strace showed 1 recvmsg, 0 EAGAIN and
// 1.01 epoll_ctl per round trip: one system call for another, and the CPU
// per call did not move (21.0/21.3 -> 21.4/21.1 us serial, 2.06/2.06 ->
// 2.05/2.08 us at 32 in flight). Only a speculative read skips the re-arm, and Asio
// clears its speculation only at the end of a stream.
// The plain WebSocket's socket takes each write whole in the call: what the
// kernel accepts goes out there, the rest leaves by one asynchronous write
// (core/http/websocket_stream_plain.cc), and the hub writes a lone message
// through it with no writer task (a task that ends without waiting has its
// end posted by co_spawn). An answered caller resumes inside the reader once
// the reader is done with the message (Event::SetAndResumeHere), not through
// the loop's queue, whose next turn would begin with a poll that finds
// nothing, and what such callers queue leaves in one write before the reader
// waits again. What is left is Asio's (Boost 1.81) and Beast's:
// - at 32 in flight, a message already in Beast's read buffer completes
//   through a post, and the scheduler runs its reactor with a zero time-out
//   whenever a handler waits behind it.
// - the EAGAIN recvmsg (above).
// Most of the CPU is the kernel's (80-82% of the loop thread's at serial),
// the larger part waking the peer from sendmsg, so fewer polls move it
// little. Under `strace -f -ff` (which slows both sides, so only the kinds
// compare) the official client's node thread makes per serial call 2
// epoll_pwait, 1 read and 1 writev, and at 32 in flight 1.06 epoll_pwait,
// 0.99 read and 0.03 writev (one per batch) with the server's old writer;
// the server then made per call 1 sendmsg and an empty poll after each.
// Older figures (2027-01-02, load 9 to 14): serial CPU 0.21x-0.53x, rate
// 1.1x-3.0x on two cores; 32 in flight rate 1.0x-1.5x; the swings between
// runs there were larger than what changed.

// The benchmark links no library for tools/: compile the test server here.
#include "tools/test_server/test_hub_server.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

// The system calls a round trip makes, counted per thread: the linker sends
// every call of these three in this binary through the wrappers below
// (tools/CMakeLists.txt), the test server's own among them, so a figure is
// read on the client's loop thread alone.
struct SystemCalls {
  int64_t epoll_waits = 0;
  int64_t empty_polls = 0;  // a zero time-out that found nothing: a poll that did nothing
  int64_t recvmsgs = 0;
  int64_t would_blocks = 0;  // a read that found nothing: another that did nothing
  int64_t sendmsgs = 0;
};
thread_local SystemCalls this_thread_calls;

extern "C" {
int __real_epoll_wait(int epoll_fd, epoll_event* events, int max_events, int timeout);
ssize_t __real_recvmsg(int fd, msghdr* message, int flags);
ssize_t __real_sendmsg(int fd, const msghdr* message, int flags);

int __wrap_epoll_wait(int epoll_fd, epoll_event* events, int max_events, int timeout) {
  const int ready = __real_epoll_wait(epoll_fd, events, max_events, timeout);
  ++this_thread_calls.epoll_waits;
  if (timeout == 0 && ready == 0) ++this_thread_calls.empty_polls;
  return ready;
}
ssize_t __wrap_recvmsg(int fd, msghdr* message, int flags) {
  const ssize_t read = __real_recvmsg(fd, message, flags);
  const int error = errno;
  ++this_thread_calls.recvmsgs;
  if (read < 0 && (error == EAGAIN || error == EWOULDBLOCK)) ++this_thread_calls.would_blocks;
  errno = error;
  return read;
}
ssize_t __wrap_sendmsg(int fd, const msghdr* message, int flags) {
  ++this_thread_calls.sendmsgs;
  return __real_sendmsg(fd, message, flags);
}
}

namespace {

using drav::signalr::HubConnection;
using drav::signalr::HubConnectionOptions;
namespace asio = boost::asio;

// Parameters, not lambda captures: they must live as long as the coroutine.
// The batch's last answer resumes the benchmark's loop right here, inside the
// reader that resumed this invocation, as a JavaScript caller's Promise.all
// goes on in the same tick as the read: no pass through the loop's queue
// (nothing is touched after it; the loop may end the event).
asio::awaitable<void> InvokeOnce(HubConnection& hub, const std::vector<std::string>& arguments, size_t& done,
                                 size_t batch, drav::Event& all_done) {
  auto answer = co_await hub.InvokeAsync("Echo", arguments);
  benchmark::DoNotOptimize(answer);
  if (++done == batch) all_done.SetAndResumeHere();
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

double Seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

// The calling thread's CPU time (user, and system apart) and its voluntary
// context switches (each is one wait of the thread that put it to sleep),
// and the whole process's CPU time: less the calling thread's, that is the
// test server's thread (the benchmark's own thread waits meanwhile).
struct ThreadUsage {
  double cpu_seconds = 0;
  double system_seconds = 0;
  double sleeps = 0;
  SystemCalls calls;
  double process_seconds = 0;
  static ThreadUsage Now() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    rusage process{};
    getrusage(RUSAGE_SELF, &process);
    return {Seconds(usage.ru_utime) + Seconds(usage.ru_stime), Seconds(usage.ru_stime),
            static_cast<double>(usage.ru_nvcsw), this_thread_calls,
            Seconds(process.ru_utime) + Seconds(process.ru_stime)};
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
  double wall_seconds = 0;
  loop.Run([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    const ThreadUsage before = ThreadUsage::Now();
    const auto began = std::chrono::steady_clock::now();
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
    used = {after.cpu_seconds - before.cpu_seconds,
            after.system_seconds - before.system_seconds,
            after.sleeps - before.sleeps,
            {.epoll_waits = after.calls.epoll_waits - before.calls.epoll_waits,
             .empty_polls = after.calls.empty_polls - before.calls.empty_polls,
             .recvmsgs = after.calls.recvmsgs - before.calls.recvmsgs,
             .would_blocks = after.calls.would_blocks - before.calls.would_blocks,
             .sendmsgs = after.calls.sendmsgs - before.calls.sendmsgs},
            after.process_seconds - before.process_seconds};
    wall_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  });
  const double calls = static_cast<double>(state.iterations() * batch);
  state.counters["cpu_us_per_call"] = used.cpu_seconds * 1e6 / calls;
  state.counters["system_share"] = used.system_seconds / used.cpu_seconds;
  state.counters["loop_busy"] = used.cpu_seconds / wall_seconds;
  const double server_seconds = used.process_seconds - used.cpu_seconds;
  state.counters["server_cpu_us_per_call"] = server_seconds * 1e6 / calls;
  state.counters["server_busy"] = server_seconds / wall_seconds;
  state.counters["sleeps_per_call"] = used.sleeps / calls;
  state.counters["epoll_waits_per_call"] = static_cast<double>(used.calls.epoll_waits) / calls;
  state.counters["empty_polls_per_call"] = static_cast<double>(used.calls.empty_polls) / calls;
  state.counters["recvmsgs_per_call"] = static_cast<double>(used.calls.recvmsgs) / calls;
  state.counters["eagain_reads_per_call"] = static_cast<double>(used.calls.would_blocks) / calls;
  state.counters["sendmsgs_per_call"] = static_cast<double>(used.calls.sendmsgs) / calls;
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
  double per_s = 0, median_us = 0, p99_us = 0, cpu_us = 0, server_us = 0, server_busy = 0;
  for (auto _ : state) {
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    const drav::testing_support::ChildResult run =
        drav::testing_support::RunChild({"/usr/bin/env", "node", (conformance / "official_client_bench.js").string(),
                                         server.hub_url(), std::to_string(batch), std::to_string(batches)},
                                        {.timeout = std::chrono::minutes(2)});
    // This process, meanwhile, is the test server's thread and the child's
    // runner waiting; the script's warm-up batches count with its timed ones.
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    const double server_seconds =
        Seconds(after.ru_utime) + Seconds(after.ru_stime) - Seconds(before.ru_utime) - Seconds(before.ru_stime);
    server_us = server_seconds * 1e6 / static_cast<double>((batches + std::min<size_t>(batches, 200)) * batch);
    per_s = FigureOf(run.stdout_text, "invocations_per_s");
    // Busy over the timed batches: the node process's start is idle here.
    server_busy = server_us * per_s / 1e6;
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
  state.counters["server_cpu_us_per_call"] = server_us;
  state.counters["server_busy"] = server_busy;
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
