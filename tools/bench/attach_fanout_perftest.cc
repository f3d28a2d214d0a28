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
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/async/async_gate.h"
#include "core/async/spawn.h"
#include "core/control/local_frame.h"
#include "core/fs/unique_fd.h"
#include "daemon/control/control_connection.h"
#include "daemon/control/local_socket_sink.h"
#include "daemon/orchestrator/agent_terminal_clients.h"

namespace {

namespace asio = boost::asio;
using drav::AgentTerminalClients;
using drav::AsyncGate;
using drav::ControlConnection;
using drav::FrameCodec;
using drav::FrameType;
using drav::LocalSocketSink;

constexpr size_t kChunk = 4096;
constexpr int kChunksPerRound = 1024;
constexpr int64_t kBytesPerRound = static_cast<int64_t>(kChunk) * kChunksPerRound;

// The attached client: reads what arrives, as a terminal client reads its
// socket, decodes the frames in it and counts the Stdout bytes, until the
// stream closes. A frame of any other type, or one cut short at the end,
// counts as lost output.
struct FrameReader {
  explicit FrameReader(int fd)
      : thread([this, fd] {
          std::string buffer;
          std::string input(1 << 16, '\0');
          for (;;) {
            const ssize_t n = ::read(fd, input.data(), input.size());
            if (n <= 0) break;
            buffer.append(input.data(), static_cast<size_t>(n));
            size_t at = 0;
            while (buffer.size() - at >= FrameCodec::kHeaderSize) {
              std::array<uint8_t, FrameCodec::kHeaderSize> header{};
              std::memcpy(header.data(), buffer.data() + at, header.size());
              const drav::FrameHeader parsed = FrameCodec::ParseHeader(header);
              const size_t length = static_cast<size_t>(parsed.length);
              if (buffer.size() - at - header.size() < length) break;
              if (parsed.type == static_cast<uint8_t>(FrameType::kStdout)) {
                stdout_bytes += static_cast<int64_t>(length);
              } else {
                ++other_frames;
              }
              at += header.size() + length;
            }
            buffer.erase(0, at);
          }
          other_frames += buffer.empty() ? 0 : 1;
        }) {}
  int64_t stdout_bytes = 0;
  int64_t other_frames = 0;
  std::thread thread;
};

// One attached client: the socket pair, the decoding reader on its far end,
// and the connection, frame gate and loop of the near end.
struct AttachedClient {
  static std::unique_ptr<AttachedClient> Open() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return nullptr;
    return std::make_unique<AttachedClient>(fds);
  }
  explicit AttachedClient(const int fds[2])
      : far_end(fds[1]),
        reader(fds[1]),
        connection(std::make_shared<ControlConnection>(
            asio::local::stream_protocol::socket(io, asio::local::stream_protocol(), fds[0]))) {}

  // The attachment's sink, with the attach loop's writer, registered as the
  // attach loop registers it; its writer started.
  std::shared_ptr<LocalSocketSink> Attach(AgentTerminalClients& clients) {
    auto sink = std::make_shared<LocalSocketSink>(drav::MakeShared<drav::StdoutFrameWriter>(gate, connection));
    clients.Add(sink);
    drav::Spawn(io.get_executor(), "attach writer", sink->RunAsync({}));
    return sink;
  }

  // Closes the stream and checks that the reader got every byte as Stdout
  // frames.
  void Finish(benchmark::State& state) {
    connection->socket.close();
    reader.thread.join();
    ::close(far_end);
    if (reader.stdout_bytes != state.iterations() * kBytesPerRound || reader.other_frames != 0) {
      state.SkipWithError("bytes lost");
    }
    state.SetBytesProcessed(state.iterations() * kBytesPerRound);
  }

  int far_end;
  FrameReader reader;
  asio::io_context io;
  std::shared_ptr<ControlConnection> connection;
  std::shared_ptr<AsyncGate> gate = std::make_shared<AsyncGate>();
  // One chunk as the terminal's reader made it; the path shares it.
  const drav::TerminalChunk chunk = std::make_shared<const std::string>(kChunk, 'x');
};

// Each chunk alone: the pump offers one, and the loop runs until the writer
// has sent it and waits again. What one chunk costs when output trickles.
void AttachedClientOutput(benchmark::State& state) {
  std::unique_ptr<AttachedClient> client = AttachedClient::Open();
  if (!client) {
    state.SkipWithError("socketpair");
    return;
  }
  asio::io_context& io = client->io;
  for (auto _ : state) {
    io.restart();
    AgentTerminalClients clients;
    std::shared_ptr<LocalSocketSink> sink = client->Attach(clients);
    for (int i = 0; i < kChunksPerRound; ++i) {
      clients.Offer(client->chunk);
      io.restart();
      io.poll();
    }
    sink->Complete();
    io.restart();
    io.run();
    if (sink->Detached()) state.SkipWithError("the client was detached");
  }
  client->Finish(state);
}
BENCHMARK(AttachedClientOutput)->Unit(benchmark::kMillisecond)->UseRealTime();

// The pump as it runs when output is plentiful: a task on the loop that is
// handed each chunk through a post, as the terminal's reader thread hands
// it over, and offers it; the writer runs between and sends what waits.
void AttachedClientOutputFromPump(benchmark::State& state) {
  std::unique_ptr<AttachedClient> client = AttachedClient::Open();
  if (!client) {
    state.SkipWithError("socketpair");
    return;
  }
  asio::io_context& io = client->io;
  for (auto _ : state) {
    io.restart();
    AgentTerminalClients clients;
    std::shared_ptr<LocalSocketSink> sink = client->Attach(clients);
    auto pump = [&]() -> asio::awaitable<void> {
      for (int i = 0; i < kChunksPerRound; ++i) {
        co_await asio::post(io, asio::use_awaitable);
        clients.Offer(client->chunk);
      }
      sink->Complete();
    };
    drav::Spawn(io.get_executor(), "pump", pump());
    io.run();
    if (sink->Detached()) state.SkipWithError("the client was detached");
  }
  client->Finish(state);
}
BENCHMARK(AttachedClientOutputFromPump)->Unit(benchmark::kMillisecond)->UseRealTime();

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
      (void)drav::WriteAll(fds[0], chunk);
    }
  }
  ::close(fds[0]);
  drain.join();
  ::close(fds[1]);
  state.SetBytesProcessed(state.iterations() * kBytesPerRound);
}
BENCHMARK(RawSocketCopy)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
