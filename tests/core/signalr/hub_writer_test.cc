#include "core/signalr/hub_writer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/signalr/hub_link.h"
#include "tests/support/http_test_server.h"
#include "tests/support/wait_until.h"

namespace drav::signalr {
namespace {

using testing::HttpTestServer;
using testing::RunOn;
using testing_support::WaitUntil;

// A link over a real WebSocket to `server`, whose writer holds at most
// `max_queued_bytes` of messages.
std::shared_ptr<HubLink> OpenLink(boost::asio::io_context& io, const HttpTestServer& server, size_t max_queued_bytes) {
  auto transport = MakeBeastHubTransport();
  auto socket = RunOn(io, transport->OpenWebSocketAsync("ws://127.0.0.1:" + std::to_string(server.port()) + "/hub", {},
                                                        std::chrono::seconds(10)));
  if (!socket) {
    ADD_FAILURE() << socket.error().message;
    return nullptr;
  }
  return std::make_shared<HubLink>(io.get_executor(), std::move(*socket), "link", SystemClock(), max_queued_bytes);
}

// The echoes of the server, read until they hold `bytes` bytes.
std::string ReadEchoes(boost::asio::io_context& io, HubLink& link, size_t bytes) {
  std::string echoed;
  while (echoed.size() < bytes) {
    auto message = RunOn(io, link.socket.ReadAsync());
    if (!message) {
      ADD_FAILURE() << message.error().message;
      break;
    }
    echoed += message->text;
  }
  return echoed;
}

// Messages that left no longer count against the queue's bound: a long run
// of messages, each waited for, passes many times the bound through it. A
// burst queued in one turn is refused past the bound, and what was taken
// before the refusal still leaves, all in the order it was queued.
TEST(HubWriterTest, MessagesLeaveInOrderAndTheBoundCountsOnlyThoseWaiting) {
  HttpTestServer server([](const auto&) { return testing::TestResponse{.accept_websocket = true}; });
  boost::asio::io_context io;
  constexpr size_t kBound = 64;
  auto link = OpenLink(io, server, kBound);
  ASSERT_TRUE(link);

  std::string sent;
  for (int i = 0; i < 200; ++i) {
    const std::string text = R"({"type":1,"target":"Step","arguments":[)" + std::to_string(i) + "]}\x1e";
    auto write = link->writer->Enqueue(text);
    ASSERT_TRUE(write) << "message " << i << " was refused although the ones before it left";
    ASSERT_TRUE(WaitUntil(io, [&] { return write->done.IsSet(); }));
    ASSERT_TRUE(write->result.has_value()) << write->result.error().message;
    sent += text;
  }
  ASSERT_GT(sent.size(), 10 * kBound);

  std::vector<std::shared_ptr<QueuedWrite>> burst;
  bool refused = false;
  for (int i = 0; i < 10 && !refused; ++i) {
    const std::string text = R"({"type":1,"target":"Burst","arguments":[)" + std::to_string(i) + "]}\x1e";
    auto write = link->writer->Enqueue(text);
    if (!write) {
      refused = true;
      break;
    }
    sent += text;
    burst.push_back(std::move(write));
  }
  EXPECT_TRUE(refused) << "a burst of 10 messages over " << kBound << " bytes was all taken";
  EXPECT_FALSE(link->ended) << "the writer ends nothing itself; its caller decides";
  ASSERT_TRUE(WaitUntil(io, [&] {
    for (const auto& write : burst) {
      if (!write->done.IsSet()) return false;
    }
    return true;
  }));
  for (const auto& write : burst) EXPECT_TRUE(write->result.has_value()) << write->result.error().message;

  EXPECT_EQ(ReadEchoes(io, *link, sent.size()), sent);
  link->End(std::nullopt);
}

// A write the peer does not read is still under way when its link ends and
// is dropped: the messages waiting fail at once with the link's loss, and the
// writer, which owns the socket, finishes on its own without calling back
// into the link that is gone.
TEST(HubWriterTest, AWriteUnderWayOutlivesItsLink) {
  HttpTestServer server(
      [](const auto&) { return testing::TestResponse{.accept_websocket = true, .websocket_stops_reading = true}; });
  boost::asio::io_context io;
  auto link = OpenLink(io, server, 64 * 1024 * 1024);
  ASSERT_TRUE(link);

  auto big = link->writer->Enqueue(std::string(16 * 1024 * 1024, 'x') + "\x1e");
  auto behind = link->writer->Enqueue("{\"type\":6}\x1e");
  ASSERT_TRUE(big && behind);
  // More than the kernel takes while the peer does not read: the writer is
  // waiting on the socket.
  ASSERT_FALSE(big->done.IsSet());

  std::weak_ptr<HubWriter> writer = std::shared_ptr<HubWriter>(link->writer);
  link->End(Error::Make(HubReason::kTransport, "gone"));
  link.reset();
  const Error lost = Error::Make(HubReason::kCancelled, kLinkLost);
  for (const auto& write : {big, behind}) {
    ASSERT_TRUE(write->done.IsSet());
    ASSERT_TRUE(write->result.has_error());
    EXPECT_EQ(write->result.error(), lost);
  }
  EXPECT_TRUE(WaitUntil(io, [&] { return writer.expired(); })) << "the writer's task never ended";
}

}  // namespace
}  // namespace drav::signalr
