// The built daemon's control socket at the moment its control server takes
// it over from the start-up responder. The test holds that step (the
// daemon's debug hold on a FIFO of the test's), stops the daemon, connects
// its clients and lets the step go on, all while the daemon is stopped: when
// it runs again, its loop finds the clients' connections and then the
// step's release ready at once, so the hand-over comes while the responder
// has accepted a connection it has not served yet. Every client is answered
// all the same.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/control/local_frame.h"
#include "core/fs/unique_fd.h"
#include "tests/support/binary_paths.h"
#include "tests/support/blocking_control_client.h"
#include "tests/support/daemon_process.h"
#include "tests/support/scratch_dir_test.h"
#include "tests/support/wait_until.h"

namespace drav {
namespace {

using testing_support::BlockingControlClient;
using testing_support::DaemonProcess;
using testing_support::WaitUntil;

constexpr std::string_view kStarting = "the daemon is starting; try again in a moment";
// Fewer than the socket's backlog takes while nobody accepts.
constexpr int kClients = 12;

// The state letter of /proc/<pid>/stat: 'T' once a SIGSTOP took effect.
char ProcessState(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t name_end = text.rfind(')');
  return name_end == std::string::npos || name_end + 2 >= text.size() ? '?' : text[name_end + 2];
}

// A hello is answered by the start-up responder or by the control server.
void ExpectHelloAnswered(const LocalFrame& answer) {
  if (answer.type == FrameType::kError) {
    EXPECT_EQ(answer.text, kStarting);
  } else {
    EXPECT_EQ(answer.type, FrameType::kHelloReply) << answer.text;
  }
}

class StartingControlHandOverDaemonTest : public testing_support::ScratchDirTest {};

TEST_F(StartingControlHandOverDaemonTest, ConnectionsTheHandOverOvertakesAreAnswered) {
  std::filesystem::create_directories(root_ / "home");
  const std::string hold = (root_ / "handover.hold").string();
  ASSERT_EQ(::mkfifo(hold.c_str(), 0600), 0);
  auto env = testing_support::IsolatedDaemonEnvironment(root_);
  env["DRAV_DEBUG_CONTROL_HANDOVER_HOLD"] = hold;
  // Opened before the daemon's end, so that opening it wakes nothing the
  // daemon waits on: the byte written below is the only event of the FIFO,
  // and it comes after the clients' connections. (The hold's line, not the
  // daemon's descriptors, shows that it is held: the daemon is not dumpable,
  // so its /proc entries are root's.)
  const UniqueFd release(::open(hold.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(release.valid());
  DaemonProcess daemon({.args = {"--name", "handover"}, .env = env, .new_session = true});
  const std::string socket = (root_ / "daemons" / "handover.sock").string();

  ASSERT_TRUE(
      daemon.WaitForLine("debug hold: DRAV_DEBUG_CONTROL_HANDOVER_HOLD waits on " + hold, std::chrono::seconds(60)))
      << daemon.Text();

  daemon.Signal(SIGSTOP);
  ASSERT_TRUE(WaitUntil([&] { return ProcessState(daemon.pid()) == 'T'; }));
  std::vector<std::unique_ptr<BlockingControlClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<BlockingControlClient>(socket));
    ASSERT_TRUE(clients.back()->Send(FrameType::kHello, R"({"client_name":"test"})")) << i;
  }
  ASSERT_EQ(::write(release.get(), "x", 1), 1);
  daemon.Signal(SIGCONT);

  for (int i = 0; i < kClients; ++i) {
    SCOPED_TRACE(i);
    const std::optional<LocalFrame> answer = clients[i]->Read();
    ASSERT_TRUE(answer.has_value()) << "connection " << i << " closed without an answer\n" << daemon.Text();
    ExpectHelloAnswered(*answer);
  }
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitForExit(std::chrono::seconds(60)), 0) << daemon.Text();
}

// A client that finds the control socket's file connects to a daemon that
// listens on it: the test holds the daemon between binding its socket and
// listening on it (a preloaded listen() that waits on a FIFO), and the path
// holds no socket that refuses connections meanwhile. Once let go, the
// daemon answers a hello.
TEST_F(StartingControlHandOverDaemonTest, TheSocketsPathAppearsOnlyOnceTheDaemonListens) {
  std::filesystem::create_directories(root_ / "home");
  const std::filesystem::path mark = root_ / "listen.held";
  const std::filesystem::path release = root_ / "listen.release";
  ASSERT_EQ(::mkfifo(release.c_str(), 0600), 0);
  auto env = testing_support::IsolatedDaemonEnvironment(root_);
  env["LD_PRELOAD"] = testing_support::ListenHoldPreload();
  env["DRAV_TEST_LISTEN_HOLD_IN"] = (root_ / "daemons").string();
  env["DRAV_TEST_LISTEN_HOLD_MARK"] = mark.string();
  env["DRAV_TEST_LISTEN_HOLD_RELEASE"] = release.string();
  DaemonProcess daemon({.args = {"--name", "held"}, .env = env, .new_session = true});
  const std::string socket = (root_ / "daemons" / "held.sock").string();

  ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(mark); }, std::chrono::seconds(60))) << daemon.Text();
  if (std::filesystem::exists(socket)) {
    BlockingControlClient early(socket);
    EXPECT_TRUE(early.Send(FrameType::kHello, R"({"client_name":"test"})"))
        << "the socket's path is there while nothing listens on it";
  }

  {
    // The daemon waits in its open of the FIFO: an open for writing pairs
    // with it (and fails with ENXIO until it is there).
    UniqueFd let_go;
    ASSERT_TRUE(WaitUntil([&] {
      let_go = UniqueFd(::open(release.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
      return let_go.valid();
    })) << daemon.Text();
    ASSERT_EQ(::write(let_go.get(), "\n", 1), 1);
  }
  ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(socket); }, std::chrono::seconds(60))) << daemon.Text();
  BlockingControlClient client(socket);
  ASSERT_TRUE(client.Send(FrameType::kHello, R"({"client_name":"test"})")) << daemon.Text();
  const std::optional<LocalFrame> hello = client.Read();
  ASSERT_TRUE(hello) << daemon.Text();
  ExpectHelloAnswered(*hello);
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitForExit(std::chrono::seconds(60)), 0) << daemon.Text();
}

}  // namespace
}  // namespace drav
