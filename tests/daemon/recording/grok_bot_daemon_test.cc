// The Grok Bot watcher through the built daemon, with `grok_bot.record` on
// in the profile of the server it serves and the cloud computer's gateway
// played by a loopback stand-in: the daemon explains why it cannot record
// while there is no gateway or another watcher holds the lock, refuses to
// send the gateway's token in clear to another computer, reports a refused
// sign-in in its status file, records each quiet gap of a chat as a session
// once the server accepts, and a restarted daemon sends nothing again. The
// token appears in no log, output or file of the daemon. Without a gateway,
// the desktop app's own copies of its chats are recorded the same way.

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "core/fs/shared_read.h"
#include "tests/support/daemon_process.h"
#include "tests/support/debug_ticks.h"
#include "tests/support/flock_holder.h"
#include "tests/support/grok_bot_desktop_chat.h"
#include "tests/support/grok_bot_gateway_stand_in.h"
#include "tests/support/scratch_dir_test.h"
#include "tests/support/wait_until.h"
#include "tools/test_server/test_hub_server.h"

namespace drav {
namespace {

namespace fs = std::filesystem;
using testing_support::DaemonProcess;
using testing_support::DaemonProcessOptions;

constexpr char kGrokBotToken[] = "grok-bot-token-5f3a9c";
// 2026-12-19T00:00:00Z in Unix milliseconds.
constexpr int64_t kGrokBotDay = 1'797'638'400'000;
constexpr int64_t kGrokBotHour = 3'600'000;
constexpr char kNotRunning[] = "Grok Bot recording is on but not running: ";

class GrokBotDaemonTest : public testing_support::ScratchDirTest {
 protected:
  void SetUp() override {
    testing_support::ScratchDirTest::SetUp();
    ASSERT_TRUE(server_.Start());
    fs::create_directories(root_ / "config");
    std::ofstream(root_ / "config/config.json")
        << R"({"version":3,"active_profile":"default","profiles":{"default":{"server_url":")" << server_.base_url()
        << R"(","grok_bot":{"record":true}}}})";
  }

  std::unique_ptr<DaemonProcess> Start() {
    return std::make_unique<DaemonProcess>(DaemonProcessOptions{
        .args = {"--name", "grok"},
        .env = testing_support::IsolatedDaemonEnvironment(root_, {{"DRAV_URL", server_.base_url()},
                                                                  {"DRAV_DEBUG_GROK_BOT_CHECK_MS", "200"},
                                                                  {"DRAV_DEBUG_GROK_BOT_CYCLE_MS", "100"}}),
        .new_session = true});
  }
  static void Stop(DaemonProcess& daemon) {
    daemon.Signal(SIGTERM);
    EXPECT_EQ(daemon.WaitForExit(std::chrono::seconds(60)), 0) << daemon.Text();
  }
  std::string Status() const {
    Result<std::string> text = SharedFileText::ReadAllTextShared((root_ / "config/grok-bot/watch.json").string());
    return text ? *text : "";
  }
  // Once watch.json says the last cycle failed with `failure`.
  bool StatusFailure(const std::string& failure) const {
    return testing_support::WaitUntil([&] {
      boost::json::error_code ec;
      const boost::json::value status = boost::json::parse(Status(), ec);
      const boost::json::value* found = ec || !status.is_object() ? nullptr : status.as_object().if_contains("failure");
      return found != nullptr && found->is_string() && found->as_string() == failure;
    });
  }
  std::vector<test_server::IngestRequest> GrokBotPosts() {
    std::vector<test_server::IngestRequest> posts;
    for (auto& request : server_.transcript_ingest().Requests()) {
      if (request.path.find("grok-bot") != std::string::npos || request.path == "/hooks/transcript") {
        posts.push_back(request);
      }
    }
    return posts;
  }

  test_server::TestHubServer server_;
  testing_support::GrokBotGatewayStandIn gateway_{kGrokBotToken};
};

TEST_F(GrokBotDaemonTest, GatewayChatsAreRecordedAsSessionsOnceAndTheTokenNeverLeaves) {
  // Each step waits for the watcher's next look at the gateway: every
  // 200 ms here, every 30 s with a release build's fixed tick.
  if (const std::string why = testing_support::DebugTicksUnavailable(); !why.empty()) GTEST_SKIP() << why;
  gateway_.SetChat("chat-7", {{1, kGrokBotDay + 10 * kGrokBotHour, "hello"},
                              {2, kGrokBotDay + 10 * kGrokBotHour + 300'000, "hi there", "assistant"},
                              {3, kGrokBotDay + 13 * kGrokBotHour, "back again"}});
  std::unique_ptr<DaemonProcess> daemon = Start();
  const std::string no_source =
      std::string(kNotRunning) + "this computer has no Grok Bot gateway and no Grok Bot desktop app chats";
  ASSERT_TRUE(daemon->WaitForLine(no_source, testing_support::kDaemonConnectLimit)) << daemon->Text();

  // Another watcher holds the lock: nothing reaches the gateway.
  const fs::path grok_dir = root_ / "config/grok-bot";
  fs::create_directories(grok_dir);
  fs::permissions(grok_dir, fs::perms::owner_all);
  fs::create_directories(root_ / "home/sand-data");
  const std::string descriptor = (root_ / "home/sand-data/gateway.json").string();
  {
    testing_support::FlockHolder other((grok_dir / "watch.lock").string());
    gateway_.WriteDescriptor(descriptor);
    ASSERT_TRUE(
        daemon->WaitForLine(std::string(kNotRunning) + "another Grok Bot watcher on this computer holds the lock"))
        << daemon->Text();
    EXPECT_TRUE(gateway_.Calls().empty());
    // A gateway on another computer reached without https is refused
    // before anything is sent.
    gateway_.WriteDescriptor(descriptor, "192.0.2.1");
  }
  ASSERT_TRUE(StatusFailure("gateway.json names a non-loopback host without https")) << Status();
  EXPECT_TRUE(gateway_.Calls().empty());

  // The server refuses the sign-in: the status says so.
  server_.transcript_ingest().SetHookReply("/hooks/session-start/grok-bot", 401);
  gateway_.WriteDescriptor(descriptor);
  ASSERT_TRUE(StatusFailure("the server refused the sign-in (401); run `drav login --device` on this computer"))
      << Status();
  EXPECT_TRUE(daemon->WaitForLine("Grok Bot: the server refused the sign-in (401)")) << daemon->Text();

  server_.transcript_ingest().SetHookReply("/hooks/session-start/grok-bot", 200);
  ASSERT_TRUE(testing_support::WaitUntil([&] {
    const auto posts = GrokBotPosts();
    return posts.size() >= 2 && posts.back().path == "/hooks/session-end/grok-bot" &&
           std::count_if(posts.begin(), posts.end(),
                         [](const auto& p) { return p.path == "/hooks/session-end/grok-bot"; }) == 2;
  })) << daemon->Text();
  EXPECT_TRUE(daemon->WaitForLine("Grok Bot: recovered after ")) << daemon->Text();
  std::vector<test_server::IngestRequest> posts = GrokBotPosts();
  // The refused starts came first; then every call once, in order.
  ASSERT_GE(posts.size(), 6u);
  for (auto refused = posts.begin(); refused != posts.end() - 6; ++refused) {
    EXPECT_EQ(refused->path, "/hooks/session-start/grok-bot");
  }
  posts.erase(posts.begin(), posts.end() - 6);
  std::vector<std::string> paths;
  for (const auto& post : posts) paths.push_back(post.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/hooks/session-start/grok-bot", "/hooks/transcript",
                                             "/hooks/session-end/grok-bot", "/hooks/session-start/grok-bot",
                                             "/hooks/transcript", "/hooks/session-end/grok-bot"}));
  ASSERT_EQ(posts.size(), 6u);
  EXPECT_NE(posts[0].body.find(R"("default_visibility":"private")"), std::string::npos) << posts[0].body;
  EXPECT_NE(posts[1].body.find(R"("line_numbers":[1,2],"vendor":"grok-bot","strict":true})"), std::string::npos)
      << posts[1].body;
  EXPECT_NE(posts[2].body.find(R"("reason":"idle")"), std::string::npos) << posts[2].body;
  EXPECT_NE(posts[4].body.find(R"("line_numbers":[3])"), std::string::npos) << posts[4].body;
  std::string state;
  for (const auto& entry : fs::directory_iterator(grok_dir)) {
    if (entry.is_directory()) {
      EXPECT_EQ(entry.path().filename().string().size(), 16u);
      Result<std::string> text = SharedFileText::ReadAllTextShared((entry.path() / "state.json").string());
      state = text ? *text : "";
    }
  }
  EXPECT_EQ(state, R"({"bots":{"chat-7":{"lastSeq":3}}})");
  Stop(*daemon);
  const std::string first_output = daemon->Text();
  // Each explanation once, however many checks found the same reason.
  for (const std::string& reason : {no_source, std::string(kNotRunning) + "another Grok Bot watcher"}) {
    const std::vector<std::string> lines = daemon->Lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string& line) { return line.find(reason) != std::string::npos; }),
              1)
        << reason;
  }
  const size_t sent = GrokBotPosts().size();

  // A restarted daemon resumes from the saved state and sends nothing again.
  daemon = Start();
  const std::string own = R"({"pid":)" + std::to_string(daemon->pid()) + ",";
  ASSERT_TRUE(testing_support::WaitUntil([&] {
    const std::string status = Status();
    return status.starts_with(own) && status.find(R"("cycled":true)") != std::string::npos;
  })) << Status()
      << daemon->Text();
  EXPECT_EQ(GrokBotPosts().size(), sent);
  EXPECT_TRUE(daemon->WaitForLine("Grok Bot: watching the gateway at " + descriptor)) << daemon->Text();
  Stop(*daemon);

  // The token is in the descriptor only.
  EXPECT_EQ(first_output.find(kGrokBotToken), std::string::npos);
  EXPECT_EQ(daemon->Text().find(kGrokBotToken), std::string::npos);
  for (const auto& entry : fs::recursive_directory_iterator(root_)) {
    if (!entry.is_regular_file() || entry.path() == descriptor) continue;
    Result<std::string> text = SharedFileText::ReadAllBytesShared(entry.path().string());
    EXPECT_TRUE(!text || text->find(kGrokBotToken) == std::string::npos) << entry.path();
  }
}

TEST_F(GrokBotDaemonTest, WithoutAGatewayTheDesktopAppsChatsAreRecordedAsSessions) {
  const std::string chat =
      testing_support::WriteDesktopChat((root_ / "home").string(), "chat-9",
                                        {{1, kGrokBotDay + 10 * kGrokBotHour, "hello"},
                                         {2, kGrokBotDay + 10 * kGrokBotHour + 300'000, "hi there", "assistant"},
                                         {3, kGrokBotDay + 13 * kGrokBotHour, "back again"}});
  const std::string store = GrokBotDesktopPaths::ChatStore((root_ / "home").string());
  std::unique_ptr<DaemonProcess> daemon = Start();
  ASSERT_TRUE(daemon->WaitForLine("Grok Bot: watching the desktop app's chats in " + store,
                                  testing_support::kDaemonConnectLimit))
      << daemon->Text();
  ASSERT_TRUE(testing_support::WaitUntil([&] {
    const auto posts = GrokBotPosts();
    return std::count_if(posts.begin(), posts.end(),
                         [](const auto& p) { return p.path == "/hooks/session-end/grok-bot"; }) == 2;
  })) << daemon->Text();
  const std::vector<test_server::IngestRequest> posts = GrokBotPosts();
  std::vector<std::string> paths;
  for (const auto& post : posts) paths.push_back(post.path);
  ASSERT_EQ(paths, (std::vector<std::string>{"/hooks/session-start/grok-bot", "/hooks/transcript",
                                             "/hooks/session-end/grok-bot", "/hooks/session-start/grok-bot",
                                             "/hooks/transcript", "/hooks/session-end/grok-bot"}));
  EXPECT_NE(posts[1].body.find(R"("line_numbers":[1,2],"vendor":"grok-bot","strict":true})"), std::string::npos)
      << posts[1].body;
  EXPECT_NE(posts[1].body.find("hi there"), std::string::npos) << posts[1].body;
  EXPECT_NE(posts[4].body.find(R"("line_numbers":[3])"), std::string::npos) << posts[4].body;
  // The watcher saves its state after the cycle's posts: the closed session
  // leaves the state once that save is done.
  const auto state = [&] {
    std::string text;
    for (const auto& entry : fs::directory_iterator(root_ / "config/grok-bot")) {
      if (!entry.is_directory()) continue;
      Result<std::string> read = SharedFileText::ReadAllTextShared((entry.path() / "state.json").string());
      text = read ? *read : "";
    }
    return text;
  };
  const std::string expected = R"({"bots":{"chat-9":{"lastSeq":3}}})";
  EXPECT_TRUE(testing_support::WaitUntil([&] { return state() == expected; })) << state();
  Stop(*daemon);
  EXPECT_TRUE(fs::exists(chat));
}

}  // namespace
}  // namespace drav
