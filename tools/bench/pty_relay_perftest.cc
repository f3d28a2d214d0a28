// A child writes flat out into a real pseudo-terminal. Read (a) by a plain
// blocking loop on the master, the physical limit, and (b) through the
// reader thread and its one credit by a coroutine on an io_context. Goal:
// (b) at least half of (a) in the same run. The byte helpers over terminal
// output, for comparison with (a): goal at least ten times faster. (c) The
// output path behind the reader, from an in-memory chunk source: the output
// buffer, the cloud mirror's queue and its pump to an in-process sender that
// Base64-encodes each chunk as the hub's record does.
// Goal: at least 100 MB/s, so the relay never limits the terminal.

#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "core/async/clock.h"
#include "core/json/writer.h"
#include "daemon/pty/terminal_bytes.h"
#include "daemon/pty/unix_pty_interop.h"
#include "daemon/pty/unix_pty_process.h"
#include "daemon/pty/unix_spawner_thread.h"
#include "daemon/runtimes/cloud_terminal_pump.h"
#include "daemon/runtimes/terminal_output_buffer.h"

namespace {

using namespace drav;

constexpr int64_t kBytesPerRun = 16 * 1024 * 1024;
const std::string kCount = std::to_string(kBytesPerRun);

UnixSpawnerThread& Spawner() {
  static auto* spawner = new UnixSpawnerThread();
  return *spawner;
}

void PlainLoop(benchmark::State& state) {
  const char* argv[] = {"head", "-c", kCount.c_str(), "/dev/zero", nullptr};
  const char* envp[] = {nullptr};
  std::vector<char> buffer(UnixPtyReaderThread::kReadBuffer);
  int64_t total = 0;
  for (auto _ : state) {
    PtySpawnPlan* plan = nullptr;
    if (PtyPreflight("/usr/bin/head", argv, envp, PtyProbeExecveat(), &plan) != 0) {
      state.SkipWithError("preflight failed");
      return;
    }
    PtySpawnRequest request;
    request.plan = plan;
    request.expected_parent = getpid();
    auto spawned = Spawner().SpawnOn(request);
    PtyPlanFree(&plan);
    if (!spawned || spawned->failed_step != 0) {
      state.SkipWithError("spawn failed");
      return;
    }
    for (;;) {
      const ssize_t n = read(spawned->master_fd, buffer.data(), buffer.size());
      if (n > 0) {
        total += n;
      } else if (!(n < 0 && errno == EINTR)) {
        break;  // EIO once the child closed its side
      }
    }
    close(spawned->master_fd);
    waitpid(spawned->pid, nullptr, 0);
  }
  state.SetBytesProcessed(total);
}

void ThroughReaderThread(benchmark::State& state) {
  int64_t total = 0;
  for (auto _ : state) {
    boost::asio::io_context io;
    auto run = [&]() -> boost::asio::awaitable<void> {
      PtySpawnOptions options;
      options.file = "/usr/bin/head";
      options.args = {"-c", kCount, "/dev/zero"};
      auto process = co_await UnixPtyProcess::SpawnAsync(Spawner(), SystemClock(), options);
      if (!process) co_return;
      for (;;) {
        auto chunk = co_await (*process)->ReadOutputAsync();
        if (!chunk || !chunk->has_value()) break;
        total += static_cast<int64_t>((*chunk)->size());
      }
      co_await (*process)->DisposeAsync();
    };
    auto done = boost::asio::co_spawn(io, run(), boost::asio::use_future);
    io.run();
    done.get();
  }
  state.SetBytesProcessed(total);
}

// Typical agent output: colours, cursor moves, a title, text and a redraw.
std::string RecordedOutput() {
  const std::string frame =
      "\x1b]0;agent: working\x07\x1b[?2004h\x1b[2K\x1b[1G\x1b[38;5;244m> \x1b[0mReading src/main.cc "
      "(120 lines)\r\n\x1b[32m+\x1b[0m added a check for the empty case\r\n\x1b[?25l\x1b[3A\x1b[J"
      "\x1b[1m\xe2\x97\x8f\x1b[22m Thinking\xe2\x80\xa6 (esc to interrupt)\x1b[?25h\r\n";
  std::string text;
  while (text.size() < kBytesPerRun) text += frame;
  return text;
}

void ByteHelpers(benchmark::State& state) {
  const std::string output = RecordedOutput();
  int64_t total = 0;
  for (auto _ : state) {
    TerminalModeTracker modes;
    TerminalOutputActivity activity;
    bool visible = false;
    for (size_t at = 0; at < output.size(); at += UnixPtyReaderThread::kReadBuffer) {
      const std::string_view chunk = std::string_view(output).substr(at, UnixPtyReaderThread::kReadBuffer);
      modes.Feed(chunk);
      visible |= activity.Observe(chunk);
    }
    benchmark::DoNotOptimize(visible);
    benchmark::DoNotOptimize(modes.Modes());
    total += static_cast<int64_t>(output.size());
  }
  state.SetBytesProcessed(total);
}

// Stands in for the hub: encodes each chunk as the wire record's Base64
// value, as the hub's send does, and counts it.
class CountingSender final : public ITerminalMirrorSender {
 public:
  bool IsConnected() const override { return true; }
  boost::asio::awaitable<Result<void>> SendTerminalOutputAsync(const std::string&, TerminalChunk bytes,
                                                               CancelToken) override {
    json::Writer writer(json::Options{}, scratch_);
    writer.Base64(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size());
    benchmark::DoNotOptimize(writer.text().data());
    sent += static_cast<int64_t>(bytes->size());
    co_return Result<void>();
  }
  boost::asio::awaitable<Result<void>> SendTerminalDimensionsAsync(const std::string&, int32_t, int32_t,
                                                                   CancelToken) override {
    co_return Result<void>();
  }
  int64_t sent = 0;

 private:
  std::string scratch_;
};

void OutputPathToMirror(benchmark::State& state) {
  const std::string output = RecordedOutput();
  int64_t total = 0;
  for (auto _ : state) {
    boost::asio::io_context io;
    std::mutex output_lock;
    TerminalOutputBuffer buffer;
    auto sender = std::make_shared<CountingSender>();
    auto sink = CloudTerminalSink::Start(io.get_executor(), "agent", output_lock, buffer, SystemClock(),
                                         Logger("bench"), CloudTerminalSinkOptions{}, {}, CloudTerminalPump(sender));
    for (size_t at = 0; at < output.size(); at += UnixPtyReaderThread::kReadBuffer) {
      auto chunk = std::make_shared<const std::string>(output.substr(at, UnixPtyReaderThread::kReadBuffer));
      {
        std::lock_guard lock(output_lock);
        buffer.Append(chunk);
        sink->OfferLocked(chunk);
      }
      io.poll();
    }
    sink->StopAsync();
    io.run();
    if (sender->sent != static_cast<int64_t>(output.size())) state.SkipWithError("the mirror lost output");
    total += sender->sent;
  }
  state.SetBytesProcessed(total);
}

BENCHMARK(PlainLoop)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ThroughReaderThread)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ByteHelpers)->Unit(benchmark::kMillisecond);
BENCHMARK(OutputPathToMirror)->Unit(benchmark::kMillisecond);

}  // namespace
