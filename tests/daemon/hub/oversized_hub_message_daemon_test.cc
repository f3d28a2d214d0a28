// The built daemon meets a server message over the hub's bound: the
// request it carried is refused with the reason, wherever its id comes, and the connection and the
// requests around it go on.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <filesystem>
#include <string>

#include "tests/support/daemon_process.h"
#include "tests/support/scratch_dir_test.h"
#include "tools/test_server/test_hub_server.h"

namespace drav {
namespace {

using signalr::MessageType;
using test_server::ServerRecords;
using testing_support::DaemonProcess;
using testing_support::IsolatedDaemonEnvironment;

class OversizedHubMessageDaemonTest : public testing_support::ScratchDirTest {};

TEST_F(OversizedHubMessageDaemonTest, AnOversizedRequestIsRefusedAndTheConnectionStays) {
  std::filesystem::create_directories(root_ / "home");
  test_server::TestHubServer server;
  ASSERT_TRUE(server.Start());
  DaemonProcess daemon({.args = {"--name", "oversized"},
                        .env = IsolatedDaemonEnvironment(root_, {{"DRAV_URL", server.base_url()}}),
                        .new_session = true});
  ASSERT_TRUE(daemon.WaitForLine("Connected and registered as 'oversized'")) << daemon.Text();

  // A one-shot prompt of 20 MB, the same with its id after its arguments
  // (members come in any order), then a request that fits.
  boost::json::object prompt{{"prompt", std::string(20'000'000, 'p')}, {"vendor", "claude"}};
  const std::string oversized = server.InvokeClient("RunHeadlessPrompt", {boost::json::serialize(prompt)}, true);
  const std::string id_last = "id-after-the-arguments";
  test_server::SendRawRecord(server, R"({"type":1,"target":"RunHeadlessPrompt","arguments":[)" +
                                         boost::json::serialize(prompt) + R"(],"invocationId":")" + id_last + R"("})");
  boost::json::object lookup{{"owner", "acme"},
                             {"repo", "widgets"},
                             {"candidate_paths", boost::json::array{(root_ / "absent").string()}},
                             {"resolve_worktrees", false}};
  const std::string fits = server.InvokeClient("FindRepoForRemote", {boost::json::serialize(lookup)}, true);

  for (const std::string& id : {oversized, id_last}) {
    SCOPED_TRACE(id);
    const std::optional<signalr::HubMessage> refused =
        test_server::WaitForCompletion(server, id, std::chrono::seconds(60));
    ASSERT_TRUE(refused.has_value()) << daemon.Text();
    EXPECT_EQ(refused->error, "The message exceeds the 16777216 bytes one message may take; it was dropped.");
  }
  const std::optional<signalr::HubMessage> answered =
      test_server::WaitForCompletion(server, fits, std::chrono::seconds(60));
  ASSERT_TRUE(answered.has_value()) << daemon.Text();
  EXPECT_FALSE(answered->error) << *answered->error;
  EXPECT_EQ(boost::json::parse(answered->result.value_or("null")), boost::json::array{});

  // The same connection answered both: the daemon registered once.
  EXPECT_EQ(test_server::CountMessages(server.Records(), MessageType::kInvocation, "DaemonConnect"), 1u)
      << daemon.Text();
  EXPECT_TRUE(daemon.WaitForLine("it was dropped and the connection kept")) << daemon.Text();
}

}  // namespace
}  // namespace drav
