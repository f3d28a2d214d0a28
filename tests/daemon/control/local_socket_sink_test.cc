#include "daemon/control/local_socket_sink.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/async/event.h"
#include "tests/support/test_task.h"
#include "tests/support/wait_until.h"

namespace drav {
namespace {

namespace asio = boost::asio;

struct Running {
  asio::io_context io;
  bool ended = false;
  void Start(LocalSocketSink& sink, CancelToken token) {
    asio::co_spawn(io, [&sink, token, this]() -> asio::awaitable<void> {
      co_await sink.RunAsync(token);
      ended = true;
    }, testing_support::FailTestOnException{"sink writer"});
  }
  void Settle() {
    for (int i = 0; i < 10; ++i) io.poll();
  }
};

TEST(LocalSocketSinkTest, AStalledClientIsDetachedAtTheFirstOfferPastTheCapacityAndKeepsWhatWasQueued) {
  Running run;
  Event never(run.io.get_executor());
  int writes_started = 0;
  LocalSocketSink sink([&](const std::string&, CancelToken cancel) -> asio::awaitable<Result<void>> {
    ++writes_started;
    co_await never.Wait(cancel);
    co_return Error::Cancelled();
  });
  CancelSource cancel;
  run.Start(sink, cancel.Token());
  sink.TryEnqueue("first");  // taken by the writer, which then stalls
  run.Settle();
  ASSERT_EQ(writes_started, 1);
  for (size_t i = 0; i < LocalSocketSink::kCapacity; ++i) sink.TryEnqueue("chunk");
  EXPECT_FALSE(sink.Detached());
  EXPECT_EQ(sink.Queued(), LocalSocketSink::kCapacity);
  sink.TryEnqueue("one too many");
  EXPECT_TRUE(sink.Detached());
  sink.TryEnqueue("after");
  EXPECT_EQ(sink.Queued(), LocalSocketSink::kCapacity);
  cancel.Cancel();
  run.Settle();
  EXPECT_TRUE(run.ended);
}

TEST(LocalSocketSinkTest, AfterAnOverflowTheQueuedChunksAreStillWrittenThenTheWriterEnds) {
  Running run;
  std::vector<std::string> written;
  LocalSocketSink sink(
      [&](const std::string& chunk, CancelToken) -> asio::awaitable<Result<void>> {
        written.push_back(chunk);
        co_return Result<void>();
      },
      /*capacity=*/3);
  for (const char* chunk : {"a", "b", "c", "dropped", "dropped too"}) sink.TryEnqueue(chunk);
  EXPECT_TRUE(sink.Detached());
  run.Start(sink, {});
  run.Settle();
  EXPECT_TRUE(run.ended);
  EXPECT_EQ(written, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(LocalSocketSinkTest, AWriteFailureDetachesAndDropsTheRest) {
  Running run;
  std::vector<std::string> attempted;
  LocalSocketSink sink([&](const std::string& chunk, CancelToken) -> asio::awaitable<Result<void>> {
    attempted.push_back(chunk);
    co_return Error::Make(reason::kIo, "Broken pipe");
  });
  for (const char* chunk : {"a", "b", "c"}) sink.TryEnqueue(chunk);
  run.Start(sink, {});
  run.Settle();
  EXPECT_TRUE(run.ended);
  EXPECT_TRUE(sink.Detached());
  EXPECT_EQ(attempted, std::vector<std::string>{"a"});
  EXPECT_EQ(sink.Queued(), 0u);
  sink.TryEnqueue("late");
  EXPECT_EQ(sink.Queued(), 0u);
}

TEST(LocalSocketSinkTest, CancellationEndsTheWriterWithoutDetaching) {
  Running run;
  LocalSocketSink sink([&](const std::string&, CancelToken) -> asio::awaitable<Result<void>> { co_return Result<void>(); });
  CancelSource cancel;
  run.Start(sink, cancel.Token());
  run.Settle();
  EXPECT_FALSE(run.ended);  // waiting for a chunk
  cancel.Cancel();
  run.Settle();
  EXPECT_TRUE(run.ended);
  EXPECT_FALSE(sink.Detached());
}

TEST(LocalSocketSinkTest, ChunksOfferedFromAnotherThreadReachTheSocketInOrder) {
  Running run;
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  asio::local::stream_protocol::socket writer_end(run.io, asio::local::stream_protocol(), fds[0]);
  LocalSocketSink sink([&](const std::string& chunk, CancelToken) -> asio::awaitable<Result<void>> {
    boost::system::error_code ec;
    co_await asio::async_write(writer_end, asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return Error::Make(reason::kIo, ec.message());
    co_return Result<void>();
  });
  CancelSource cancel;
  run.Start(sink, cancel.Token());
  constexpr int kChunks = 2000;
  std::string expected;
  for (int i = 0; i < kChunks; ++i) expected += std::to_string(i) + ",";
  std::thread pump([&] {
    for (int i = 0; i < kChunks; ++i) sink.TryEnqueue(std::to_string(i) + ",");
  });
  std::string received;
  std::atomic<bool> all_read{false};
  std::thread reader([&] {
    char buffer[4096];
    while (received.size() < expected.size()) {
      const ssize_t n = ::read(fds[1], buffer, sizeof(buffer));
      if (n <= 0) break;
      received.append(buffer, static_cast<size_t>(n));
    }
    all_read = true;
  });
  // The writer runs on this thread's loop.
  EXPECT_TRUE(testing_support::WaitUntil([&] {
    run.io.poll();
    return all_read.load();
  }));
  pump.join();
  reader.join();
  EXPECT_EQ(received, expected);
  EXPECT_FALSE(sink.Detached());
  cancel.Cancel();
  run.Settle();
  ::close(fds[1]);
}

}  // namespace
}  // namespace drav
