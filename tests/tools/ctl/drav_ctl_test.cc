// drav-ctl and raw clients against the real daemon binary's control socket.

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/control/local_frame.h"
#include "core/fs/unique_fd.h"
#include "core/process/process_runner.h"
#include "tests/support/binary_paths.h"
#include "tests/support/daemon_process.h"
#include "tests/support/scratch_dir_test.h"
#include "tests/support/wait_until.h"

namespace drav {
namespace {

using testing_support::DaemonProcess;
using testing_support::WaitUntil;

// A connection, blocking unless `nonblocking` (then a full backlog refuses
// it at once instead of waiting); invalid when the connect failed.
UniqueFd Connect(const std::string& path, bool nonblocking = false) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) return UniqueFd();
  const timeval limit{60, 0};  // a hung daemon fails the test instead of hanging it
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  return fd;
}

// Writes `bytes`, ends the sending side, and reads what the daemon sends
// until it closes, as "<type> <text>" lines.
std::vector<std::string> Exchange(const std::string& path, const std::string& bytes) {
  UniqueFd fd = Connect(path);
  if (!fd.valid()) return {"connect failed"};
  if (!bytes.empty() && ::write(fd.get(), bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    return {"write failed"};
  }
  ::shutdown(fd.get(), SHUT_WR);
  std::string received;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof(buffer));
    if (n <= 0) break;
    received.append(buffer, static_cast<size_t>(n));
  }
  std::vector<std::string> frames;
  size_t at = 0;
  while (received.size() - at >= FrameCodec::kHeaderSize) {
    std::array<uint8_t, FrameCodec::kHeaderSize> header{};
    std::memcpy(header.data(), received.data() + at, header.size());
    const FrameHeader h = FrameCodec::ParseHeader(header);
    at += header.size();
    frames.push_back(std::to_string(h.type) + " " + received.substr(at, static_cast<size_t>(h.length)));
    at += static_cast<size_t>(h.length);
  }
  return frames;
}

std::string Raw(uint8_t type, std::string_view payload) {
  const auto header = FrameCodec::Header(static_cast<FrameType>(type), static_cast<int32_t>(payload.size()));
  return std::string(header.begin(), header.end()) + std::string(payload);
}

class DravCtlTest : public testing_support::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    std::filesystem::create_directories(root_ / "home");
  }

  std::string Socket() const { return (root_ / "daemons" / "ctl.sock").string(); }

  ProcessResult Ctl(std::vector<std::string> args) {
    RunOptions options;
    options.timeout = std::chrono::seconds(60);
    auto result = ProcessRunner().Run(DRAV_CTL_BINARY, std::move(args), SystemClock(), options);
    EXPECT_TRUE(result) << result.error().message;
    return result ? *result : ProcessResult{};
  }

  // A daemon whose control server has taken the socket over.
  std::unique_ptr<DaemonProcess> StartDaemon(std::optional<unsigned long> max_open_files = std::nullopt) {
    auto daemon = std::make_unique<DaemonProcess>(
        testing_support::DaemonProcessOptions{.args = {"--name", "ctl"},
                                              .env = testing_support::IsolatedDaemonEnvironment(root_),
                                              .new_session = true,
                                              .max_open_files = max_open_files});
    EXPECT_TRUE(daemon->WaitForLine("Local control socket listening at", std::chrono::seconds(60))) << daemon->Text();
    return daemon;
  }

  void StopDaemon(DaemonProcess& daemon) {
    daemon.Signal(SIGTERM);
    EXPECT_EQ(daemon.WaitForExit(std::chrono::seconds(60)), 0) << daemon.Text();
  }

  bool HelloAnswered() {
    const auto frames = Exchange(Socket(), Raw(15, R"({"client_name":"test"})"));
    return frames.size() == 1 && frames[0].starts_with("75 {\"protocol_version\":1,");
  }
};

TEST_F(DravCtlTest, HelloStatusAndSettingsOnTheRunningDaemon) {
  auto daemon = StartDaemon();

  ProcessResult hello = Ctl({Socket(), "hello"});
  EXPECT_EQ(hello.exit_code, 0) << hello.stderr_text;
  EXPECT_EQ(hello.stdout_text.substr(0, hello.stdout_text.find('\n')), "75 HelloReply");
  EXPECT_NE(hello.stdout_text.find(R"("daemon_name":"ctl","capabilities":["consent/1",)"), std::string::npos)
      << hello.stdout_text;
  EXPECT_NE(hello.stdout_text.find(R"("steering-switch/1"],"pid":)"), std::string::npos) << hello.stdout_text;
  EXPECT_EQ(hello.stdout_text.find("starting"), std::string::npos);

  ProcessResult status = Ctl({Socket(), "status"});
  EXPECT_EQ(status.exit_code, 0) << status.stderr_text;
  EXPECT_EQ(status.stdout_text.substr(0, status.stdout_text.find('\n')), "76 DaemonStatus");
  EXPECT_NE(status.stdout_text.find(R"({"daemon":{"name":"ctl",)"), std::string::npos) << status.stdout_text;
  EXPECT_NE(status.stdout_text.find(R"("max_agents":20,)"), std::string::npos);

  ProcessResult refused = Ctl({Socket(), "DaemonSettingsPut", R"({"max_agents":-1})"});
  EXPECT_EQ(refused.stdout_text, "81 DaemonSettingsAck\n{\"ok\":false,\"reason\":\"invalid_max_agents\",\"max_agents\":20}\n");
  ProcessResult set = Ctl({Socket(), "max-agents", "3"});
  EXPECT_EQ(set.stdout_text, "81 DaemonSettingsAck\n{\"ok\":true,\"reason\":null,\"max_agents\":3}\n");
  status = Ctl({Socket(), "status"});
  EXPECT_NE(status.stdout_text.find(R"("max_agents":3,)"), std::string::npos) << status.stdout_text;

  StopDaemon(*daemon);
}

TEST_F(DravCtlTest, EveryBadFirstFrameIsAnsweredOrClosedAndTheNextConnectionIsServed) {
  auto daemon = StartDaemon();
  const std::string expected = ExpectedRequestText(FrameType::kSpawn);
  const std::string list = "67 " + expected.substr(0, expected.rfind(", got ") + 6);
  struct Case {
    const char* label;
    std::string bytes;
    std::vector<std::string> replies;
  };
  const Case cases[] = {
      {"unassigned type", Raw(9, ""), {list + "9"}},
      {"attached input first", Raw(3, "x"), {list + "Stdin"}},
      {"fence commit first", Raw(26, "{}"), {list + "AdmissionFenceCommit"}},
      {"over-long", std::string("\x0f\x7f\x00\x00\x00", 5), {"67 frame len 2130706432"}},
      {"truncated", std::string("\x0f\x00\x00\x00\x40{", 6), {}},
      {"bad JSON hello", Raw(15, "{\"client_name\":"), {}},
      // Every request the composed daemon knows has its owner now: the
      // accounts subscription answers with the (empty) accounts snapshot.
      {"accounts subscription", Raw(32, ""), {}},
  };
  for (const auto& c : cases) {
    const auto replies = Exchange(Socket(), c.bytes);
    if (std::string(c.label) == "bad JSON hello") {
      ASSERT_EQ(replies.size(), 1u);
      EXPECT_TRUE(replies[0].starts_with("75 {\"protocol_version\":1,")) << replies[0];
    } else if (std::string(c.label) == "accounts subscription") {
      ASSERT_EQ(replies.size(), 1u);
      EXPECT_TRUE(replies[0].starts_with("87 {\"host_id\":\"")) << replies[0];
      EXPECT_NE(replies[0].find(R"("revision":0,"accounts":[],"defaults":[{"vendor":"claude")"), std::string::npos)
          << replies[0];
    } else {
      EXPECT_EQ(replies, c.replies) << c.label;
    }
    EXPECT_TRUE(HelloAnswered()) << c.label;
  }
  // drav-ctl refuses a type it does not know before connecting.
  ProcessResult unknown = Ctl({Socket(), "Hullo"});
  EXPECT_EQ(unknown.exit_code, 64);
  EXPECT_NE(unknown.stderr_text.find("unknown frame type Hullo"), std::string::npos);
  // And shorthands with words it does not know.
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"stop", "maybe"}, {"fence", "ctl"}, {"fence", "ctl", "hold"}, {"restart", "now", "later"}}) {
    args.insert(args.begin(), Socket());
    EXPECT_EQ(Ctl(args).exit_code, 64) << args[2];
  }
  StopDaemon(*daemon);
}

// A refusal is a failure of the command: a daemon started in a terminal's
// foreground cannot relaunch or restart itself, and says so in an Error
// frame, which drav-ctl prints and exits 1 on. The daemon keeps running.
TEST_F(DravCtlTest, AnErrorReplyExitsNonZero) {
  auto daemon = StartDaemon();
  const std::vector<std::vector<std::string>> refused = {
      {"stop", "end", "relaunch"}, {"stop", "keep", "relaunch"}, {"restart"}, {"restart", "when-idle"}};
  for (std::vector<std::string> args : refused) {
    args.insert(args.begin(), Socket());
    ProcessResult run = Ctl(args);
    EXPECT_EQ(run.exit_code, 1) << args[1] << "\n" << run.stdout_text << run.stderr_text;
    EXPECT_TRUE(run.stdout_text.starts_with("67 Error\n")) << args[1] << "\n" << run.stdout_text;
    EXPECT_NE(run.stdout_text.find("foreground daemon"), std::string::npos) << run.stdout_text;
  }
  ProcessResult hello = Ctl({Socket(), "hello"});
  EXPECT_EQ(hello.exit_code, 0) << hello.stderr_text;
  StopDaemon(*daemon);
}

// A daemon that hangs up without answering (here a listener that accepts
// and closes) is no answer: drav-ctl says so and exits 1.
TEST_F(DravCtlTest, NoReplyExitsNonZero) {
  const std::string path = (root_ / "silent.sock").string();
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(listener.get(), 4), 0);
  std::thread hang_up([&] {
    UniqueFd accepted(::accept(listener.get(), nullptr, nullptr));
    char buffer[64];
    (void)::read(accepted.get(), buffer, sizeof(buffer));  // the request's header, then hang up
  });
  ProcessResult run = Ctl({path, "hello"});
  hang_up.join();
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.stdout_text, "");
  EXPECT_NE(run.stderr_text.find("closed the connection without a reply"), std::string::npos) << run.stderr_text;
}

TEST_F(DravCtlTest, TheSocketAnswersAgainOnceDescriptorsAreFreed) {
  auto daemon = StartDaemon(64);
  ASSERT_TRUE(HelloAnswered());
  // Held connections the daemon accepts until it runs out of descriptors;
  // the rest wait in the backlog or are refused.
  std::vector<UniqueFd> held;
  EXPECT_TRUE(WaitUntil([&] {
    for (int i = 0; i < 16 && held.size() < 400; ++i) {
      UniqueFd fd = Connect(Socket(), /*nonblocking=*/true);
      if (fd.valid()) held.push_back(std::move(fd));
    }
    return daemon->Text().find("could not accept a connection (retrying)") != std::string::npos;
  })) << daemon->Text();
  held.clear();
  EXPECT_TRUE(WaitUntil([&] { return HelloAnswered(); }));
  StopDaemon(*daemon);
}

}  // namespace
}  // namespace drav
