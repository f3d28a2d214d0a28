// The attached-client sink on the output pump's hot path: the cost of one
// offer, and the writer draining 4 KiB chunks into a socket pair against a
// plain write() loop of the same chunks (the goal: at least half its rate).

#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <span>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/async/spawn.h"
#include "core/fs/unique_fd.h"
#include "daemon/control/local_socket_sink.h"
#include "tests/support/local_client_writer_doubles.h"

namespace {

namespace asio = boost::asio;
using drav::CancelToken;
using drav::LocalSocketSink;
using drav::Result;

constexpr size_t kChunk = 4096;
constexpr int kChunksPerRound = 256;

void BM_TryEnqueue(benchmark::State& state) {
  const LocalSocketSink::Chunk chunk = std::make_shared<const std::string>(kChunk, 'x');
  auto sink = std::make_unique<LocalSocketSink>(drav::MakeShared<drav::testing_support::CountingClientWriter>());
  for (auto _ : state) {
    sink->TryEnqueue(chunk);
    if (sink->Queued() == LocalSocketSink::kCapacity) {
      state.PauseTiming();
      sink = std::make_unique<LocalSocketSink>(drav::MakeShared<drav::testing_support::CountingClientWriter>());
      state.ResumeTiming();
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunk));
}
BENCHMARK(BM_TryEnqueue);

// Reads and drops everything from `fd` until it closes.
struct Drain {
  explicit Drain(int fd) : thread([fd] {
      std::string buffer(1 << 16, '\0');
      while (::read(fd, buffer.data(), buffer.size()) > 0) {
      }
    }) {}
  std::thread thread;
};

void BM_SinkWriterIntoSocketPair(benchmark::State& state) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    state.SkipWithError("socketpair");
    return;
  }
  Drain drain(fds[1]);
  asio::io_context io;
  asio::local::stream_protocol::socket out(io, asio::local::stream_protocol(), fds[0]);
  const LocalSocketSink::Chunk chunk = std::make_shared<const std::string>(kChunk, 'x');
  drav::testing_support::SocketClientWriter writer(out);
  for (auto _ : state) {
    LocalSocketSink sink(drav::Unowned<drav::ILocalClientWriter>(writer), kChunksPerRound + 1);
    for (int i = 0; i < kChunksPerRound; ++i) sink.TryEnqueue(chunk);
    // Completing the queue ends the writer once all is written: an offer past
    // the capacity does exactly that.
    for (int i = 0; i < 2; ++i) sink.TryEnqueue(chunk);
    drav::Spawn(io.get_executor(), "sink writer", sink.RunAsync({}));
    io.restart();
    io.run();
  }
  out.close();
  ::shutdown(fds[1], SHUT_RD);
  drain.thread.join();
  ::close(fds[1]);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (kChunksPerRound + 1) * kChunk));
}
BENCHMARK(BM_SinkWriterIntoSocketPair)->UseRealTime();

void BM_PlainWriteLoop(benchmark::State& state) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    state.SkipWithError("socketpair");
    return;
  }
  Drain drain(fds[1]);
  const std::string chunk(kChunk, 'x');
  for (auto _ : state) {
    for (int i = 0; i < kChunksPerRound + 1; ++i) {
      (void)drav::WriteAll(fds[0], chunk);
    }
  }
  ::close(fds[0]);
  drain.thread.join();
  ::close(fds[1]);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (kChunksPerRound + 1) * kChunk));
}
BENCHMARK(BM_PlainWriteLoop)->UseRealTime();

}  // namespace
