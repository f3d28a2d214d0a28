#include "daemon/control/starting_local_control.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "daemon/control/control_connection.h"
#include "daemon/control/local_control_socket.h"
#include "tests/support/scratch_dir_test.h"
#include "tests/core/async/await_in_test.h"

namespace drav {
namespace {

namespace asio = boost::asio;
using stream_protocol = asio::local::stream_protocol;

class StartingLocalControlTest : public testing_support::ScratchDirTest {
 protected:
  std::string SocketPath() const { return (root_ / "box.sock").string(); }
};

// Sends one frame and reads one reply frame.
asio::awaitable<LocalFrame> Exchange(std::string path, LocalFrame request) {
  stream_protocol::socket socket(co_await asio::this_coro::executor);
  co_await socket.async_connect(stream_protocol::endpoint(path), asio::use_awaitable);
  const std::string bytes = EncodeFrame(request);
  co_await asio::async_write(socket, asio::buffer(bytes), asio::use_awaitable);
  std::array<uint8_t, kFrameHeaderSize> header{};
  co_await asio::async_read(socket, asio::buffer(header), asio::use_awaitable);
  const FrameHeader decoded = DecodeFrameHeader(header);
  LocalFrame reply{decoded.type, std::string(decoded.length, '\0')};
  co_await asio::async_read(socket, asio::buffer(reply.text), asio::use_awaitable);
  co_return reply;
}

TEST_F(StartingLocalControlTest, BindReplacesAStaleFileOnceWithAnOwnerOnlySocket) {
  std::ofstream(SocketPath()) << "left by a crashed daemon";
  LocalControlSocket socket(SocketPath());
  auto first = socket.Bind();
  ASSERT_TRUE(first.has_value());
  auto second = socket.Bind();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*first, *second);
  struct stat st {};
  ASSERT_EQ(::stat(SocketPath().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  socket.Dispose();
  EXPECT_FALSE(std::filesystem::exists(SocketPath()));
}

TEST_F(StartingLocalControlTest, DisposeLeavesASuccessorsSocketFile) {
  LocalControlSocket ours(SocketPath());
  ASSERT_TRUE(ours.Bind().has_value());
  LocalControlSocket successor(SocketPath());
  ASSERT_TRUE(successor.Bind().has_value());
  ours.Dispose();
  EXPECT_TRUE(std::filesystem::exists(SocketPath()));
  successor.Dispose();
  EXPECT_FALSE(std::filesystem::exists(SocketPath()));
}

TEST_F(StartingLocalControlTest, AnswersWhileStartingAndHandsTheRestOver) {
  asio::io_context io;
  LocalControlSocket socket(SocketPath());
  auto listener = socket.Bind();
  ASSERT_TRUE(listener.has_value());
  CancelSource stopping;
  StartingLocalControl responder(io.get_executor(), {"1.2.3", "box", "0123456789abcdef0123456789abcdef"},
                                 Logger("test"));
  ASSERT_TRUE(responder.Start(*listener, stopping.Token()).has_value());

  const auto hello = static_cast<uint8_t>(FrameType::kHello);
  struct Case {
    const char* label;
    LocalFrame request;
    LocalFrame reply;
  };
  const std::string starting_reply =
      R"({"protocol_version":1,"daemon_version":"1.2.3","daemon_name":"box","capabilities":[],"pid":)" +
      std::to_string(::getpid()) + R"(,"instance_id":"0123456789abcdef0123456789abcdef","starting":true})";
  const Case cases[] = {
      {"starting hello", {hello, R"({"client_name":"drav","accepts_starting":true})"}, {75, starting_reply}},
      {"spawn", {static_cast<uint8_t>(FrameType::kSpawn), "{}"}, LocalFrame::Error("the daemon is starting; try again in a moment")},
      {"resume", {static_cast<uint8_t>(FrameType::kAgentResume), "{}"}, LocalFrame::Error("the daemon is starting; try again in a moment")},
  };
  for (const auto& c : cases) {
    auto reply = testing_support::AwaitInTest(io, Exchange(SocketPath(), c.request));
    ASSERT_TRUE(reply) << c.label;
    EXPECT_EQ(*reply, c.reply) << c.label;
  }

  // A hello without the announcement, and any other request, waits for the
  // control server.
  std::optional<LocalFrame> held_hello;
  std::optional<LocalFrame> held_status;
  asio::co_spawn(io, Exchange(SocketPath(), {hello, R"({"client_name":"drav"})"}),
                 [&](std::exception_ptr, LocalFrame f) { held_hello = f; });
  asio::co_spawn(io, Exchange(SocketPath(), {30, "{}"}), [&](std::exception_ptr, LocalFrame f) { held_status = f; });
  for (int i = 0; i < 20; ++i) io.poll();
  EXPECT_FALSE(held_hello);
  EXPECT_FALSE(held_status);

  ControlDispatch dispatch = [](LocalFrame frame, std::shared_ptr<ControlConnection> connection,
                                CancelToken) -> asio::awaitable<void> {
    const std::string bytes = EncodeFrame({frame.type, "served " + std::to_string(frame.type)});
    co_await asio::async_write(connection->socket, asio::buffer(bytes), asio::use_awaitable);
  };
  auto handed = [&]() -> asio::awaitable<int> {
    co_await responder.HandOverAsync(dispatch);
    co_return 0;
  };
  ASSERT_TRUE(testing_support::AwaitInTest(io, handed()));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while ((!held_hello || !held_status) && std::chrono::steady_clock::now() < deadline) {
    io.run_one_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(held_hello && held_status);
  EXPECT_EQ(held_hello->text, "served 15");
  EXPECT_EQ(held_status->text, "served 30");
  stopping.Cancel();
}

TEST(StartingReplyRuleTest, AcceptsStarting) {
  struct Case {
    const char* text;
    bool accepts;
  };
  const Case cases[] = {
      {"", false},
      {"{", false},
      {"{}", false},
      {R"({"accepts_starting":false})", false},
      {R"({"accepts_starting":null})", false},
      {R"({"accepts_starting":true})", true},
      {R"({"client_name":"x","accepts_starting":true,"extra":[1]})", true},
  };
  for (const auto& c : cases) EXPECT_EQ(StartingLocalControl::AcceptsStarting(c.text), c.accepts) << c.text;
}

}  // namespace
}  // namespace drav
