/*
 * Checks how LocalSocketSink passes output chunks to one client without making the producer wait.
 * TryEnqueue queues a chunk or, past a bound, detaches the client; RunAsync takes the queued
 * chunks in batches and hands them to an ILocalClientWriter. The writer ends after Complete, a
 * cancel, an overflow or a failed write, and the tests tell these apart by what was written, what
 * stayed queued and whether the sink is detached. A scripted writer and a loop polled by hand make
 * stalls repeatable, while the last two tests send through a real socket pair.
 */
#include "daemon/control/local_socket_sink.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/async/async_gate.h"
#include "core/async/event.h"
#include "core/control/frame_io.h"
#include "daemon/control/control_connection.h"
#include "tests/core/async/await_in_test.h"
#include "tests/support/local_client_writer_doubles.h"
#include "tests/support/test_task.h"
#include "tests/support/wait_until.h"

namespace drav {
namespace {

namespace asio = boost::asio;

// The chunk is shared and const, so one chunk can be offered many times over and its bytes cannot
// change while it is queued.
LocalSocketSink::Chunk SinkTestChunk(std::string bytes) {
  return std::make_shared<const std::string>(std::move(bytes));
}

// The client's end of a sink: records the chunks of each write; its first
// write waits for `first_write_held` when one is given (a cancelled wait
// answers "cancelled"); every write answers `answer`.
class ScriptedClientWriter final : public ILocalClientWriter {
 public:
  explicit ScriptedClientWriter(Event* first_write_held = nullptr, Result<void> answer = {})
      : first_write_held_(first_write_held), answer_(std::move(answer)) {}

  boost::asio::awaitable<Result<void>> WriteAsync(Chunks chunks, CancelToken cancel) override {
    // Recorded before any wait, so a test can see that a write has begun while it is still held.
    batches.push_back(chunks.size());
    for (const Chunk& chunk : chunks) written.push_back(*chunk);
    // The size was raised just above, so it is 1 only during the first write; later writes pass
    // straight through.
    if (first_write_held_ != nullptr && batches.size() == 1) {
      co_await first_write_held_->Wait(cancel);
      // The wait returns for a set event and for a cancel alike; the token tells which it was.
      if (cancel.IsCancelled()) co_return Error::Cancelled();
    }
    co_return answer_;
  }

  std::vector<size_t> batches;  // chunks per write
  std::vector<std::string> written;

 private:
  // Not owned: the event has to outlive the writer.
  Event* const first_write_held_;
  const Result<void> answer_;
};

// A loop that turns only when the test polls it, plus a flag for the writer's normal end. The
// coroutine holds the sink by reference, so a test has to bring the writer to its end before the
// sink goes out of scope.
struct Running {
  asio::io_context io;
  bool ended = false;
  void Start(LocalSocketSink& sink, CancelToken token) {
    asio::co_spawn(io, [&sink, token, this]() -> asio::awaitable<void> {
      co_await sink.RunAsync(token);
      // Reached only when RunAsync returns; an exception skips it and fails the test through the
      // handler.
      ended = true;
    }, testing_support::FailTestOnException{"sink writer"});
  }
  // poll runs what is ready and returns instead of waiting, so a writer parked on a held write
  // cannot hang the test.
  void Settle() {
    for (int i = 0; i < 10; ++i) io.poll();
  }
};

// A stalled client is held to kCapacity chunks, and to kCapacityBytes: the
// reader hands a flood over in chunks of up to 64 KiB, so the bytes of
// kCapacity terminal reads, not kCapacity such chunks. The first offer past
// either detaches it; what it queued stays.
TEST(LocalSocketSinkTest, AStalledClientIsDetachedAtTheFirstOfferPastTheCapacityAndKeepsWhatWasQueued) {
  struct Case {
    const char* bound;
    size_t chunk_bytes;
    size_t fitting;
  };
  // Each case meets one bound well before the other: five-byte chunks run out of slots, 64 KiB
  // chunks run out of bytes.
  const Case cases[] = {
      {"chunks", 5, LocalSocketSink::kCapacity},
      {"bytes", 64 * 1024, LocalSocketSink::kCapacityBytes / (64 * 1024)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bound);
    Running run;
    Event never(run.io.get_executor());
    ScriptedClientWriter client(&never);
    LocalSocketSink sink(Unowned(client));
    CancelSource cancel;
    run.Start(sink, cancel.Token());
    const LocalSocketSink::Chunk chunk = SinkTestChunk(std::string(c.chunk_bytes, 'x'));
    sink.TryEnqueue(chunk);  // taken by the writer, which then stalls
    run.Settle();
    // The first chunk has left the queue for the held write, so it does not count: exactly
    // c.fitting more must fit, and Queued shows that number without it.
    ASSERT_EQ(client.batches.size(), 1u);
    for (size_t i = 0; i < c.fitting; ++i) sink.TryEnqueue(chunk);
    EXPECT_FALSE(sink.Detached());
    EXPECT_EQ(sink.Queued(), c.fitting);
    // This chunk is only 12 bytes. In the bytes case it overflows because kCapacityBytes is a
    // whole number of 64 KiB chunks; with 12 bytes or more left over it would still fit.
    sink.TryEnqueue(SinkTestChunk("one too many"));
    EXPECT_TRUE(sink.Detached());
    // Once detached, the sink ignores further offers, and the queue stays as it was.
    sink.TryEnqueue(SinkTestChunk("after"));
    EXPECT_EQ(sink.Queued(), c.fitting);
    // The event is never set, so a cancel is the only way out of the held write.
    cancel.Cancel();
    run.Settle();
    EXPECT_TRUE(run.ended);
  }
}

// What a write took no longer counts against the client.
TEST(LocalSocketSinkTest, TheBytesAWriteTookMakeRoomAgain) {
  Running run;
  ScriptedClientWriter client;
  LocalSocketSink sink(Unowned(client), LocalSocketSink::kCapacity, /*capacity_bytes=*/8);
  // Four and four bytes fill the limit of 8 exactly, which is still allowed. Had they kept
  // counting after the write, the very next chunk would overflow.
  sink.TryEnqueue(SinkTestChunk("abcd"));
  sink.TryEnqueue(SinkTestChunk("efgh"));
  run.Start(sink, {});
  run.Settle();
  EXPECT_EQ(client.written, (std::vector<std::string>{"abcd", "efgh"}));
  // Offered without polling in between, so the writer takes nothing: ijkl and mnop make 8 again,
  // and q would make 9 and detaches the client.
  for (const char* chunk : {"ijkl", "mnop", "q"}) sink.TryEnqueue(SinkTestChunk(chunk));
  EXPECT_TRUE(sink.Detached());
  sink.Complete();
  run.Settle();
  EXPECT_TRUE(run.ended);
  EXPECT_EQ(client.written, (std::vector<std::string>{"abcd", "efgh", "ijkl", "mnop"}));
}

TEST(LocalSocketSinkTest, AfterAnOverflowTheQueuedChunksAreStillWrittenThenTheWriterEnds) {
  Running run;
  ScriptedClientWriter client;
  LocalSocketSink sink(Unowned(client), /*capacity=*/3);
  // The writer has not started, so three chunks fill the queue, the fourth detaches the client and
  // the fifth is ignored.
  for (const char* chunk : {"a", "b", "c", "dropped", "dropped too"}) sink.TryEnqueue(SinkTestChunk(chunk));
  EXPECT_TRUE(sink.Detached());
  run.Start(sink, {});
  run.Settle();
  // Nobody called Complete or cancelled: a detached sink's writer ends by itself once the queue is
  // written out.
  EXPECT_TRUE(run.ended);
  EXPECT_EQ(client.written, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(LocalSocketSinkTest, AWriteFailureDetachesAndDropsTheRest) {
  Running run;
  ScriptedClientWriter client(nullptr, Error::Make(ErrorReason::kIo, "Broken pipe"));
  LocalSocketSink sink(Unowned(client));
  // More than one write takes: the rest waits in the queue when the first fails.
  for (size_t i = 0; i < LocalSocketSink::kMaxBatch + 5; ++i) sink.TryEnqueue(SinkTestChunk(std::to_string(i)));
  run.Start(sink, {});
  run.Settle();
  EXPECT_TRUE(run.ended);
  EXPECT_TRUE(sink.Detached());
  // One full batch was tried and failed; no second write followed.
  EXPECT_EQ(client.batches, std::vector<size_t>{LocalSocketSink::kMaxBatch});
  // The five chunks left over are dropped, unlike after an overflow, where the queue is still
  // written.
  EXPECT_EQ(sink.Queued(), 0u);
  sink.TryEnqueue(SinkTestChunk("late"));
  EXPECT_EQ(sink.Queued(), 0u);
}

TEST(LocalSocketSinkTest, ChunksThatWaitDuringAWriteGoOutTogetherInOrderAtMostABatchAtATime) {
  Running run;
  Event release(run.io.get_executor());
  ScriptedClientWriter client(&release);  // a slow client
  LocalSocketSink sink(Unowned(client));
  const std::vector<size_t>& batches = client.batches;
  const std::vector<std::string>& written = client.written;
  run.Start(sink, {});
  std::vector<std::string> offered;
  // Each chunk is its own position in the sequence, so any loss or swap shows when written is
  // compared with offered.
  auto offer = [&] {
    offered.push_back(std::to_string(offered.size()));
    sink.TryEnqueue(SinkTestChunk(offered.back()));
  };
  offer();
  run.Settle();
  ASSERT_EQ(batches, std::vector<size_t>{1});
  // Two full batches and six more: after the lone first chunk, the writes must be kMaxBatch,
  // kMaxBatch and 6.
  const size_t waiting = 2 * LocalSocketSink::kMaxBatch + 6;
  for (size_t i = 0; i < waiting; ++i) offer();
  EXPECT_EQ(sink.Queued(), waiting);
  release.Set();
  run.Settle();
  EXPECT_EQ(batches, (std::vector<size_t>{1, LocalSocketSink::kMaxBatch, LocalSocketSink::kMaxBatch, 6}));
  EXPECT_EQ(written, offered);
  // A lone chunk offered to an idle writer goes out on its own, at once.
  offer();
  run.Settle();
  EXPECT_EQ(batches.back(), 1u);
  EXPECT_EQ(written, offered);
  sink.Complete();
  run.Settle();
  EXPECT_TRUE(run.ended);
  // Complete on an empty queue is an orderly end and does not count as a detach.
  EXPECT_FALSE(sink.Detached());
}

TEST(LocalSocketSinkTest, WhileOutputFlowsTheWriterGathersTheChunksOfSeveralLoopTurnsIntoOneWrite) {
  Running run;
  ScriptedClientWriter client;
  LocalSocketSink sink(Unowned(client));
  const std::vector<size_t>& batches = client.batches;
  const std::vector<std::string>& written = client.written;
  run.Start(sink, {});
  run.Settle();
  constexpr size_t kChunks = 300;
  std::vector<std::string> offered;
  // The output pump: one chunk per turn of the loop, as the terminal's
  // reader hands them over.
  asio::co_spawn(run.io, [&]() -> asio::awaitable<void> {
    for (size_t i = 0; i < kChunks; ++i) {
      offered.push_back(std::to_string(i));
      sink.TryEnqueue(SinkTestChunk(offered.back()));
      // Gives up the loop after every chunk, so the writer gets a turn each time and could send
      // chunks one by one if it did not gather them.
      co_await asio::post(run.io, asio::use_awaitable);
    }
    sink.Complete();
  }, testing_support::FailTestOnException{"pump"});
  // Polls until the run has ended instead of settling for a fixed number of rounds, because
  // gathering may take more turns than that.
  ASSERT_TRUE(testing_support::WaitUntil([&] {
    run.io.poll();
    return run.ended;
  }));
  EXPECT_EQ(written, offered);
  // 300 / 8 is 37 in whole numbers, so at most 36 writes may carry the 300 chunks, more than eight
  // per write on average.
  EXPECT_LT(batches.size(), kChunks / 8) << "a write per chunk or two";
  EXPECT_LE(*std::max_element(batches.begin(), batches.end()), LocalSocketSink::kMaxBatch);
  EXPECT_FALSE(sink.Detached());
}

TEST(LocalSocketSinkTest, CancellationEndsTheWriterWithoutDetaching) {
  Running run;
  ScriptedClientWriter client;
  LocalSocketSink sink(Unowned(client));
  CancelSource cancel;
  run.Start(sink, cancel.Token());
  run.Settle();
  EXPECT_FALSE(run.ended);  // waiting for a chunk
  cancel.Cancel();
  run.Settle();
  // The writer was idle, waiting for a chunk, so the cancel has to wake it.
  EXPECT_TRUE(run.ended);
  EXPECT_FALSE(sink.Detached());
}

TEST(LocalSocketSinkTest, ChunksOfferedFromAnotherThreadReachTheSocketInOrder) {
  Running run;
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  // This socket now owns fds[0]. The other end stays a plain descriptor for the blocking reads of
  // the reader thread, and is closed by hand at the end.
  asio::local::stream_protocol::socket writer_end(run.io, asio::local::stream_protocol(), fds[0]);
  testing_support::SocketClientWriter client(writer_end);
  LocalSocketSink sink(Unowned(client));
  CancelSource cancel;
  run.Start(sink, cancel.Token());
  constexpr int kChunks = 2000;
  std::string expected;
  // The commas keep the numbers apart ("0,1,2,"), so a lost or swapped chunk changes the text.
  for (int i = 0; i < kChunks; ++i) expected += std::to_string(i) + ",";
  // Offers from outside the loop's thread while the writer runs on it, the case this test exists
  // for.
  std::thread pump([&] {
    for (int i = 0; i < kChunks; ++i) sink.TryEnqueue(SinkTestChunk(std::to_string(i) + ","));
  });
  std::string received;
  std::atomic<bool> all_read{false};
  std::thread reader([&] {
    char buffer[4096];
    while (received.size() < expected.size()) {
      const ssize_t n = ::read(fds[1], buffer, sizeof(buffer));
      // Stops on an end or an error too, so a broken socket gives a failed comparison and not an
      // endless loop.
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
  // Both threads are joined before received is compared, since the reader thread writes it.
  pump.join();
  reader.join();
  EXPECT_EQ(received, expected);
  EXPECT_FALSE(sink.Detached());
  // Complete was never called, so the writer is still waiting for chunks and needs the cancel to
  // end.
  cancel.Cancel();
  run.Settle();
  ::close(fds[1]);
}

TEST(LocalSocketSinkTest, AnAttachedClientsWriterSendsOneStdoutFramePerChunkBehindTheFrameGate) {
  Running run;
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  // Shared with the StdoutFrameWriter below, because the test itself also writes on this
  // connection.
  auto connection = std::make_shared<ControlConnection>(
      asio::local::stream_protocol::socket(run.io, asio::local::stream_protocol(), fds[0]));
  asio::local::stream_protocol::socket client(run.io, asio::local::stream_protocol(), fds[1]);
  std::vector<LocalFrame> frames;
  bool client_done = false;
  asio::co_spawn(run.io, [&]() -> asio::awaitable<void> {
    for (;;) {
      auto frame = co_await FrameIo::Read(client);
      if (!frame || !*frame) break;
      frames.push_back(std::move(**frame));
    }
    client_done = true;
  }, testing_support::FailTestOnException{"client reader"});

  auto gate = std::make_shared<AsyncGate>();
  // The attach loop holds the gate while it sends the replay.
  std::optional<std::optional<AsyncGate::Permit>> replaying = testing_support::AwaitInTest(run.io, gate->EnterAsync());
  ASSERT_TRUE(replaying && *replaying);
  LocalSocketSink sink(MakeShared<StdoutFrameWriter>(gate, connection));
  run.Start(sink, {});
  // Larger than the socket's buffer, empty, and more than one write takes.
  std::vector<std::string> chunks = {std::string(300'000, 'y'), ""};
  for (size_t i = 0; i < LocalSocketSink::kMaxBatch + 3; ++i) chunks.push_back("line " + std::to_string(i) + "\r\n");
  for (const std::string& chunk : chunks) sink.TryEnqueue(SinkTestChunk(chunk));
  run.Settle();
  EXPECT_TRUE(frames.empty()) << "live output waits for the replay";
  // Written straight to the connection while the test holds the permit, so it must arrive ahead of
  // the chunks already queued.
  ASSERT_TRUE(testing_support::AwaitInTest(run.io, connection->Write(FrameCodec::Attached("a1", "replay"))).value());
  // Destroying the permit opens the gate, and the held writer goes on.
  replaying.reset();
  sink.Complete();
  ASSERT_TRUE(testing_support::WaitUntil([&] {
    run.io.poll();
    return run.ended;
  }));
  // Ends the stream for the client's reader, whose loop stops only when no further frame comes.
  connection->socket.shutdown(asio::local::stream_protocol::socket::shutdown_send);
  ASSERT_TRUE(testing_support::WaitUntil([&] {
    run.io.poll();
    return client_done;
  }));
  // One frame per chunk, the empty one included, plus the Attached frame in front. Batching joins
  // writes, not frames, so chunk i is found in frame i + 1.
  ASSERT_EQ(frames.size(), chunks.size() + 1);
  EXPECT_EQ(frames[0].type, FrameType::kAttached);
  for (size_t i = 0; i < chunks.size(); ++i) {
    EXPECT_EQ(frames[i + 1].type, FrameType::kStdout) << i;
    EXPECT_EQ(frames[i + 1].bytes, chunks[i]) << i;
  }
  EXPECT_FALSE(sink.Detached());
}

}  // namespace
}  // namespace drav
