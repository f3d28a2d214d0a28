// The built daemon hosting a fake `claude` whose hooks are wired (our
// plug-in enabled in its settings): the program calls the daemon's loopback
// bridge at $DRAV_DAEMON_URL the way Claude Code's hooks do, and its
// session-start makes the daemon type the launch prompt. The bridge listens
// on 127.0.0.1 only, answers nothing under another token, and its token
// never reaches the daemon's log.

#include <signal.h>

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>

#include "tests/support/daemon_process.h"
#include "tests/support/git_sandbox.h"
#include "tests/support/python_interpreter.h"
#include "tests/support/scratch_dir_test.h"
#include "tests/support/wait_until.h"
#include "tools/test_server/numbered_commands.h"
#include "tools/test_server/test_hub_server.h"

namespace drav {
namespace {

namespace fs = std::filesystem;
using testing_support::DaemonProcess;
using testing_support::WaitUntil;

constexpr std::string_view kPrompt = "make the tests pass";

// Takes over its terminal with bracketed paste on, posts the session-start
// hook (its answer's status in "<agent>.session-start"), then logs what it
// reads to "<agent>.stdin" until "/exit"; all under ROOT, set in front.
constexpr std::string_view kFakeClaude = R"PY(
import json, os, sys, tty, urllib.error, urllib.request
if sys.argv[1:2] == ["--version"]:
    print("2.1.0 (Claude Code)")
    sys.exit(0)
root, agent = ROOT, os.environ.get("DRAV_AGENT_ID", "")
args = sys.argv[1:]
session = args[args.index("--session-id") + 1] if "--session-id" in args else "0f8fad5b-d9cb-469f-a165-70867728950e"
def write(name, text):
    with open(os.path.join(root, agent + name + ".tmp"), "w") as f:
        f.write(text)
    os.rename(os.path.join(root, agent + name + ".tmp"), os.path.join(root, agent + name))
url = os.environ.get("DRAV_DAEMON_URL", "")
write(".url", url)
tty.setraw(0)
os.write(1, b"\x1b[?2004h> ")
opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
body = json.dumps({"session_id": session, "agent_id": agent, "cwd": os.getcwd()}).encode()
request = urllib.request.Request(url + "/claude/session-start", data=body, method="POST",
                                 headers={"Content-Type": "application/json"})
try:
    status = opener.open(request, timeout=30).status
except urllib.error.HTTPError as e:
    status = e.code
write(".session-start", str(status))
log = open(os.path.join(root, agent + ".stdin"), "ab", buffering=0)
seen = b""
while b"/exit" not in seen:
    data = os.read(0, 4096)
    if not data:
        break
    log.write(data)
    seen += data
)PY";

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The status of one request sent as it is to 127.0.0.1:`port`.
int StatusOf(uint16_t port, const std::string& request) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  socket.connect({boost::asio::ip::address_v4::loopback(), port});
  // A refusal (an oversized body) may close the socket before the request
  // is all written: the reply still counts.
  boost::system::error_code ec;
  boost::asio::write(socket, boost::asio::buffer(request), ec);
  std::string reply;
  boost::asio::read(socket, boost::asio::dynamic_buffer(reply), ec);
  return reply.size() >= 12 ? std::stoi(reply.substr(9, 3)) : 0;
}

// The local addresses listening on `port`, from /proc/net/tcp and tcp6
// (hex as the kernel writes them).
std::vector<std::string> ListenersOn(uint16_t port) {
  char wanted[8];
  std::snprintf(wanted, sizeof(wanted), ":%04X", port);
  std::vector<std::string> found;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::istringstream lines(ReadFile(table));
    std::string line;
    std::getline(lines, line);
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      if (state == "0A" && local.ends_with(wanted)) found.push_back(local.substr(0, local.find(':')));
    }
  }
  return found;
}

class PermissionBridgeDaemonTest : public testing_support::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    // Our plug-in enabled and not installed yet: Claude Code runs its hooks.
    fs::create_directories(root_ / "home/.claude");
    std::ofstream(root_ / "home/.claude/settings.json") << R"({"enabledPlugins":{"drav@drav":true}})";
    repo_ = sandbox_.InitRepo("repo");
    bin_ = root_ / "bin";
    fs::create_directories(bin_);
    // Where the program writes what it saw.
    std::ofstream(bin_ / "claude") << "#!" << testing_support::PythonInterpreter() << "\nROOT = '" << root_.string()
                                   << "'\n" << kFakeClaude;
    fs::permissions(bin_ / "claude", fs::perms::owner_all);
    ASSERT_TRUE(server_.Start());
    server_.auth().AcceptClientCredentials("machine-bridge", "secret-bridge");
    registered_.emplace(server_);
  }

  testing_support::DaemonProcessOptions Options(const std::string& name) const {
    const char* path = std::getenv("PATH");
    return {.args = {"--name", name},
            .env = testing_support::IsolatedDaemonEnvironment(
                root_, {{"DRAV_URL", server_.base_url()},
                        {"DRAV_CLIENT_ID", "machine-bridge"},
                        {"DRAV_CLIENT_SECRET", "secret-bridge"},
                        {"PATH", bin_.string() + ":" + (path ? path : "")}}),
            .new_session = true};
  }

  void Launch(int64_t seq, const std::string& agent_id) {
    server_.InvokeClient("LaunchAgent", {test_server::BorrowedLaunchCommand({.agent_id = agent_id,
                                                                            .epoch = registered_->Epoch(),
                                                                            .seq = seq,
                                                                            .command_id = "cmd-" + std::to_string(seq),
                                                                            .prompt = std::string(kPrompt),
                                                                            .vendor = "claude",
                                                                            .repo = repo_.string()})});
  }

  testing_support::GitSandbox sandbox_;
  fs::path repo_;
  fs::path bin_;
  test_server::TestHubServer server_;
  std::optional<test_server::RegisteredDaemon> registered_;
};

// Over 2 s: a real daemon launching a hosted agent.
TEST_F(PermissionBridgeDaemonTest, TheSessionStartHookMakesTheDaemonTypeTheLaunchPrompt) {
  DaemonProcess daemon(Options("bridge-run"));
  ASSERT_TRUE(daemon.WaitForLine("Connected and registered as 'bridge-run'", testing_support::kDaemonConnectLimit))
      << daemon.Text();
  Launch(1, "agent-1");

  ASSERT_TRUE(WaitUntil([&] { return fs::exists(root_ / "agent-1.session-start"); },
                        testing_support::kDaemonEventLimit))
      << daemon.Text();
  EXPECT_EQ(ReadFile(root_ / "agent-1.session-start"), "204");
  // The launch prompt arrives as a paste only after the hook told the
  // daemon the session started.
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(root_ / "agent-1.stdin").find(kPrompt) != std::string::npos; },
                        testing_support::kDaemonEventLimit))
      << ReadFile(root_ / "agent-1.stdin") << "\n"
      << daemon.Text();
  EXPECT_NE(ReadFile(root_ / "agent-1.stdin").find("\x1b[200~" + std::string(kPrompt) + "\x1b[201~"),
            std::string::npos);

  const std::string url = ReadFile(root_ / "agent-1.url");
  constexpr std::string_view kOrigin = "http://127.0.0.1:";
  ASSERT_TRUE(url.starts_with(kOrigin)) << url;
  const size_t slash = url.find('/', kOrigin.size());
  ASSERT_NE(slash, std::string::npos) << url;
  const auto port = static_cast<uint16_t>(std::stoi(url.substr(kOrigin.size(), slash - kOrigin.size())));
  const std::string token = url.substr(slash + 1);
  ASSERT_EQ(token.size(), 32u) << url;
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << url;
  // Loopback only.
  EXPECT_EQ(ListenersOn(port), std::vector<std::string>{"0100007F"});

  const std::string body = R"({"session_id":"0f8fad5b-d9cb-469f-a165-70867728950e","waiting":true})";
  auto post = [&](const std::string& target, const std::string& text) {
    return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(text.size()) +
           "\r\n\r\n" + text;
  };
  EXPECT_EQ(StatusOf(port, post("/" + token + "/claude/input-wait", body)), 204);
  EXPECT_EQ(StatusOf(port, post("/0123456789abcdef0123456789abcdef/claude/input-wait", body)), 404);
  EXPECT_EQ(StatusOf(port, post("/" + token + "/gemini/input-wait", body)), 404);
  EXPECT_EQ(StatusOf(port, post("/" + token + "/claude/input-wait", R"({"session_id":"0f8fad5b-d9cb-469f-a165-70867728950e","waiting":"true"})")),
            400);
  EXPECT_EQ(StatusOf(port, post("/" + token + "/claude/input-wait", std::string(135169, ' '))), 413);

  EXPECT_NE(daemon.Text().find("Local permission bridge listening on http://127.0.0.1:" + std::to_string(port) +
                               "/<redacted>"),
            std::string::npos)
      << daemon.Text();
  EXPECT_EQ(daemon.Text().find(token), std::string::npos);
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitForExit(testing_support::kDaemonEventLimit), 0) << daemon.Text();
}

}  // namespace
}  // namespace drav
