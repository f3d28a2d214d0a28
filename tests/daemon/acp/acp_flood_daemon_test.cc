// The built daemon hosts an ACP agent that writes one very long message in
// one turn (2 KB agent_message_chunk notifications): the message reaches the
// server whole, cut into envelopes the hub connection can carry, over the one
// connection it started with, and the daemon's memory stays bounded. The
// test prints the daemon's peak resident size; DRAV_TEST_ACP_FLOOD_MB sets
// the message's size (20 MB by default, past the 16 MiB one hub message may
// take, which is all the test needs to prove; 300 for the figure in the notes).

#include <signal.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>

#include "tests/support/acp_runtime_agent_program.h"
#include "tests/support/build_paths.h"
#include "tests/support/child_run.h"
#include "tests/support/daemon_process.h"
#include "tests/support/scratch_dir_test.h"
#include "tests/support/test_dependencies.h"
#include "tools/test_server/numbered_commands.h"
#include "tools/test_server/test_acp_hub.h"
#include "tools/test_server/test_hub_server.h"

namespace drav {
namespace {

using test_server::ServerRecords;
using testing_support::DaemonProcess;
using testing_support::IsolatedDaemonEnvironment;

// What the server saw of the agent's message.
struct MessageTally {
  std::mutex mutex;
  size_t bytes = 0;
  size_t envelopes = 0;
  size_t largest = 0;
  size_t largest_record = 0;
};

// The daemon's peak resident size in KiB (VmHWM), 0 when unknown.
size_t PeakResidentKib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmHWM:")) return std::stoul(line.substr(6));
  }
  return 0;
}

class AcpFloodDaemonTest : public testing_support::ScratchDirTest {};

TEST_F(AcpFloodDaemonTest, OneHugeMessageReachesTheServerInPiecesWithoutEndingTheConnection) {
  DRAV_NEEDS(testing_support::MissingProgram("python3"));
  const char* size_text = std::getenv("DRAV_TEST_ACP_FLOOD_MB");
  const size_t megabytes = size_text != nullptr ? std::stoul(size_text) : 20;
  const size_t expected_bytes = megabytes * 1000 * 1000;  // whole 2000-byte chunks

  std::filesystem::create_directories(root_ / "home");
  const std::filesystem::path repo = root_ / "repo";
  std::filesystem::create_directories(repo);
  ASSERT_EQ(testing_support::RunChild({"/usr/bin/env", "git", "init", "-q", repo.string()}).exit_code, 0);
  const std::filesystem::path agent = root_ / "bin" / "vibe-acp";
  testing_support::WriteAcpRuntimeAgentProgram(agent);

  test_server::TestHubServer server;
  test_server::TestAcpHub acp(server);
  auto tally = std::make_shared<MessageTally>();
  server.SetMessageObserver([tally](const test_server::ReceivedMessage& received) {
    const signalr::HubMessage& m = received.message;
    if (m.type != signalr::MessageType::kInvocation || m.target != "AcpSessionEvents") return;
    const boost::json::value batch = boost::json::parse(m.arguments.at(2));
    std::lock_guard lock(tally->mutex);
    tally->largest_record = std::max(tally->largest_record, received.record.size());
    for (const auto& envelope : batch.as_array()) {
      const auto& object = envelope.as_object();
      const auto* kind = object.if_contains("kind");
      const auto* text = object.if_contains("text");
      if (kind == nullptr || !kind->is_string() || kind->as_string() != "assistant_text") continue;
      if (text == nullptr || !text->is_string()) continue;
      tally->bytes += text->as_string().size();
      tally->largest = std::max(tally->largest, text->as_string().size());
      ++tally->envelopes;
    }
  });
  ASSERT_TRUE(server.Start());
  test_server::LaunchAfterRegistration(server, {.agent_id = "acp-flood-1",
                                                .seq = 1,
                                                .command_id = "cmd-1",
                                                .prompt = "flood:" + std::to_string(megabytes),
                                                .vendor = "mistral-vibe",
                                                .repo = repo.string(),
                                                .cwd = repo.string()});
  DaemonProcess daemon({.args = {"--name", "acpflood"},
                        .env = IsolatedDaemonEnvironment(root_, {{"DRAV_URL", server.base_url()},
                                                                 {"DRAV_MISTRAL_VIBE_PATH", agent.string()}}),
                        .new_session = true});
  ASSERT_TRUE(daemon.WaitForLine("Connected and registered as 'acpflood'", std::chrono::seconds(90)))
      << daemon.Text();

  auto received = [&] {
    std::lock_guard lock(tally->mutex);
    return tally->bytes;
  };
  const bool whole = server.WaitFor(
      [&](const ServerRecords& r) { return received() >= expected_bytes || r.handshakes > 1; },
      std::chrono::seconds(600));
  const size_t peak_kib = PeakResidentKib(daemon.pid());
  ASSERT_TRUE(whole) << "received " << received() << " of " << expected_bytes << " bytes";
  {
    std::lock_guard lock(tally->mutex);
    std::cout << "[ figure   ] one " << megabytes << " MB message: " << tally->envelopes << " envelopes, largest "
              << tally->largest << " bytes of text, largest hub record " << tally->largest_record
              << " bytes; daemon peak RSS " << peak_kib / 1024 << " MiB" << std::endl;
    EXPECT_EQ(tally->bytes, expected_bytes);
    EXPECT_LE(tally->largest, 1024u * 1024);
    EXPECT_LT(tally->largest_record, 16u * 1024 * 1024);
  }
  // One connection from start to end: no message ever ended it.
  EXPECT_EQ(server.Records().handshakes, 1u) << daemon.Text();
  EXPECT_EQ(daemon.Text().find("queue reached its limit"), std::string::npos) << daemon.Text();

  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitForExit(std::chrono::seconds(60)), 0) << daemon.Text();
}

}  // namespace
}  // namespace drav
