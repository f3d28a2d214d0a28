// The built daemon's control socket under a client that opens connections
// and never writes: past the cap each further one is told why and closed,
// and the daemon answers again once clients go.

#include <poll.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/control/local_frame.h"
#include "tests/support/blocking_control_client.h"
#include "tests/support/daemon_process.h"
#include "tests/support/scratch_dir_test.h"
#include "tests/support/wait_until.h"

namespace drav {
namespace {

using testing_support::BlockingControlClient;
using testing_support::DaemonProcess;
using testing_support::WaitUntil;

class ControlSocketLimitsDaemonTest : public testing_support::ScratchDirTest {
 protected:
  // A daemon of `name` whose control server answers Hello; its socket path.
  std::string StartServing(std::optional<DaemonProcess>& daemon, const std::string& name) {
    std::filesystem::create_directories(root_ / "home");
    daemon.emplace(testing_support::DaemonProcessOptions{
        .args = {"--name", name}, .env = testing_support::IsolatedDaemonEnvironment(root_), .new_session = true});
    const std::string path = (root_ / "daemons" / (name + ".sock")).string();
    EXPECT_TRUE(WaitUntil(
        [&] {
          BlockingControlClient hello(path);
          if (!hello.Send(FrameType::kHello, "{}")) return false;
          std::optional<LocalFrame> reply = hello.Read();
          return reply && reply->type == FrameType::kHelloReply &&
                 reply->text.find("\"starting\"") == std::string::npos;
        },
        std::chrono::seconds(60)))
        << daemon->Text();
    return path;
  }
};

// The control server's cap (LocalControlServer::kMaxConnections).
constexpr size_t kCap = 256;
constexpr size_t kIdle = 300;
constexpr std::string_view kRefusal = "too many connections to the daemon's control socket; try again in a moment";

TEST_F(ControlSocketLimitsDaemonTest, IdleConnectionsPastTheCapAreRefusedWithAReason) {
  std::filesystem::create_directories(root_ / "home");
  DaemonProcess daemon({.args = {"--name", "capped"},
                        .env = testing_support::IsolatedDaemonEnvironment(root_),
                        .new_session = true});
  const std::string path = (root_ / "daemons" / "capped.sock").string();
  ASSERT_TRUE(daemon.WaitForLine("Local control socket listening at", std::chrono::seconds(60))) << daemon.Text();
  // A hello answered in full (no "starting" mark) shows the control server
  // has taken the socket over from the start-up responder.
  ASSERT_TRUE(WaitUntil(
      [&] {
        BlockingControlClient hello(path);
        if (!hello.Send(FrameType::kHello, "{}")) return false;
        std::optional<LocalFrame> reply = hello.Read();
        return reply && reply->type == FrameType::kHelloReply && reply->text.find("\"starting\"") == std::string::npos;
      },
      std::chrono::seconds(60)))
      << daemon.Text();

  std::vector<std::unique_ptr<BlockingControlClient>> idle;
  for (size_t i = 0; i < kIdle; ++i) {
    idle.push_back(std::make_unique<BlockingControlClient>(path));
    ASSERT_TRUE(idle.back()->connected()) << i;
  }
  // Connections are accepted in order: the ones past the cap hear at once.
  auto readable = [&](size_t i) {
    pollfd entry{.fd = idle[i]->fd(), .events = POLLIN, .revents = 0};
    return ::poll(&entry, 1, 0) == 1;
  };
  ASSERT_TRUE(WaitUntil([&] { return readable(kIdle - 1); }, std::chrono::seconds(30))) << daemon.Text();
  size_t refused = 0;
  for (size_t i = 0; i < kIdle; ++i) {
    if (!readable(i)) continue;
    std::optional<LocalFrame> reply = idle[i]->Read();
    ASSERT_TRUE(reply && reply->type == FrameType::kError) << i;
    EXPECT_EQ(reply->text, kRefusal);
    EXPECT_GE(i, kCap) << "a connection within the cap was refused";
    ++refused;
  }
  std::cout << "[ figure   ] " << kIdle << " idle connections: " << kIdle - refused << " held, " << refused
            << " refused with the reason" << std::endl;
  EXPECT_EQ(refused, kIdle - kCap);
  EXPECT_TRUE(daemon.WaitForLine("Local control socket refused a connection: 256 are open already")) << daemon.Text();

  // Once idle clients go, the daemon answers again.
  idle.resize(kCap - 8);
  EXPECT_TRUE(WaitUntil([&] {
    BlockingControlClient hello(path);
    if (!hello.Send(FrameType::kHello, "{}")) return false;
    std::optional<LocalFrame> reply = hello.Read();
    return reply && reply->type == FrameType::kHelloReply;
  })) << daemon.Text();

  idle.clear();
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitForExit(std::chrono::seconds(60)), 0) << daemon.Text();
}

// A stop of a name nobody has repeats the name, cut to its first 128
// characters: a client cannot make the daemon echo 10 KB back.
TEST_F(ControlSocketLimitsDaemonTest, AStopOfAnUnknownNameEchoesItCapped) {
  std::optional<DaemonProcess> daemon;
  const std::string path = StartServing(daemon, "echo-capped");
  const std::string name(10 * 1024, 'x');
  const std::string capped = std::string(128, 'x') + "\u2026";
  struct Case {
    FrameType type;
    std::string payload;
    FrameType reply;
    std::string text;
  };
  const Case cases[] = {
      {FrameType::kStop, name, FrameType::kError, "no such agent " + capped},
      {FrameType::kStopV2, FrameCodec::BuildStopV2({.agent_id = name, .force = false}), FrameType::kStopAck,
       capped + "\tmissing"},
      {FrameType::kStop, "short-name", FrameType::kError, "no such agent short-name"},
  };
  for (const Case& c : cases) {
    BlockingControlClient client(path);
    ASSERT_TRUE(client.Send(c.type, c.payload));
    std::optional<LocalFrame> reply = client.Read();
    ASSERT_TRUE(reply) << c.text;
    EXPECT_EQ(reply->type, c.reply) << c.text;
    EXPECT_EQ(reply->text, c.text);
  }
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->WaitForExit(std::chrono::seconds(60)), 0) << daemon->Text();
}

// With the cap taken by idle clients a short request still gets through:
// an idle client holding the slot kept past the cap gives it up to it and
// is told why.
TEST_F(ControlSocketLimitsDaemonTest, AShortRequestGetsThroughPastTheCapOfIdleConnections) {
  std::optional<DaemonProcess> daemon;
  const std::string path = StartServing(daemon, "kept-slot");
  std::vector<std::unique_ptr<BlockingControlClient>> idle;
  for (size_t i = 0; i <= kCap; ++i) {
    idle.push_back(std::make_unique<BlockingControlClient>(path));
    ASSERT_TRUE(idle.back()->connected()) << i;
  }
  ASSERT_TRUE(daemon->WaitForLine("Local control socket refused a connection: 256 are open already"))
      << daemon->Text();

  BlockingControlClient hello(path);
  ASSERT_TRUE(hello.Send(FrameType::kHello, "{}"));
  std::optional<LocalFrame> reply = hello.Read();
  ASSERT_TRUE(reply) << daemon->Text();
  EXPECT_EQ(reply->type, FrameType::kHelloReply) << reply->text;
  std::optional<LocalFrame> refused = idle.back()->Read();
  ASSERT_TRUE(refused) << daemon->Text();
  EXPECT_EQ(refused->type, FrameType::kError);
  EXPECT_EQ(refused->text, kRefusal);

  idle.clear();
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->WaitForExit(std::chrono::seconds(60)), 0) << daemon->Text();
}

}  // namespace
}  // namespace drav
