// An attached terminal client's output path: chunks the output pump offers
// to the agent's clients, through the client's sink and its frame gate, as
// Stdout frames over a Unix socket to a client that reads and decodes them,
// against a raw copy of the same bytes over a Unix socket. The goal: at
// least half the raw copy's rate.

#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "core/async/async_gate.h"
#include "core/async/spawn.h"
#include "core/control/local_frame.h"
#include "daemon/control/control_connection.h"
#include "daemon/control/local_socket_sink.h"
#include "daemon/orchestrator/agent_terminal_clients.h"

namespace {

namespace asio = boost::asio;
using drav::AgentTerminalClients;
using drav::AsyncGate;
using drav::CancelToken;
using drav::ControlConnection;
using drav::FrameCodec;
using drav::FrameType;
using drav::LocalFrame;
using drav::LocalSocketSink;
using drav::Result;

constexpr size_t kChunk = 4096;
constexpr int kChunksPerRound = 1024;
constexpr int64_t kBytesPerRound = static_cast<int64_t>(kChunk) * kChunksPerRound;

bool ReadExact(int fd, char* out, size_t count) {
  while (count > 0) {
    const ssize_t n = ::read(fd, out, count);
    if (n <= 0) return false;
    out += n;
    count -= static_cast<size_t>(n);
  }
  return true;
}

// The attached client: reads frames and counts the Stdout bytes, until the
// stream closes.
struct FrameReader {
  explicit FrameReader(int fd)
      : thread([this, fd] {
          std::array<uint8_t, FrameCodec::kHeaderSize> header{};
          std::string payload;
          while (ReadExact(fd, reinterpret_cast<char*>(header.data()), header.size())) {
            const drav::FrameHeader parsed = FrameCodec::ParseHeader(header);
            payload.resize(static_cast<size_t>(parsed.length));
            if (!ReadExact(fd, payload.data(), payload.size())) break;
            if (parsed.type == static_cast<uint8_t>(FrameType::kStdout)) stdout_bytes += payload.size();
          }
        }) {}
  int64_t stdout_bytes = 0;
  std::thread thread;
};

void AttachedClientOutput(benchmark::State& state) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    state.SkipWithError("socketpair");
    return;
  }
  FrameReader reader(fds[1]);
  asio::io_context io;
  auto connection = std::make_shared<ControlConnection>(
      asio::local::stream_protocol::socket(io, asio::local::stream_protocol(), fds[0]));
  auto gate = std::make_shared<AsyncGate>();
  const std::string chunk(kChunk, 'x');
  for (auto _ : state) {
    io.restart();
    // The attachment's sink, written as the attach loop writes it.
    auto sink = std::make_shared<LocalSocketSink>(
        [gate, connection](const std::string& c, CancelToken cancel) -> asio::awaitable<Result<void>> {
          std::optional<AsyncGate::Permit> permit = co_await gate->EnterAsync(cancel);
          if (!permit) co_return drav::Error::Cancelled();
          co_return co_await connection->Write(LocalFrame::Raw(FrameType::kStdout, c));
        });
    AgentTerminalClients clients;
    clients.Add(sink);
    drav::Spawn(io.get_executor(), "attach writer", sink->RunAsync({}));
    // The pump offers a chunk after each read; the writer drains between.
    for (int i = 0; i < kChunksPerRound; ++i) {
      clients.Offer(chunk);
      io.restart();
      io.poll();
    }
    sink->Complete();
    io.restart();
    io.run();
    if (sink->Detached()) state.SkipWithError("the client was detached");
  }
  connection->socket.close();
  reader.thread.join();
  ::close(fds[1]);
  if (reader.stdout_bytes != state.iterations() * kBytesPerRound) state.SkipWithError("bytes lost");
  state.SetBytesProcessed(state.iterations() * kBytesPerRound);
}
BENCHMARK(AttachedClientOutput)->Unit(benchmark::kMillisecond)->UseRealTime();

void RawSocketCopy(benchmark::State& state) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    state.SkipWithError("socketpair");
    return;
  }
  std::thread drain([fd = fds[1]] {
    std::string buffer(1 << 16, '\0');
    while (::read(fd, buffer.data(), buffer.size()) > 0) {
    }
  });
  const std::string chunk(kChunk, 'x');
  for (auto _ : state) {
    for (int i = 0; i < kChunksPerRound; ++i) {
      size_t done = 0;
      while (done < chunk.size()) {
        const ssize_t n = ::write(fds[0], chunk.data() + done, chunk.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
    }
  }
  ::close(fds[0]);
  drain.join();
  ::close(fds[1]);
  state.SetBytesProcessed(state.iterations() * kBytesPerRound);
}
BENCHMARK(RawSocketCopy)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
