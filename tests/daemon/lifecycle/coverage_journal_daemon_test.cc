// Every boot of the daemon folds itself into coverage.json and advertises
// the answer in its registration.

#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/daemon_process.h"
#include "tests/support/scratch_dir_test.h"
#include "tools/test_server/test_hub_server.h"

namespace drav {
namespace {

using testing_support::DaemonProcess;
using testing_support::IsolatedDaemonEnvironment;

class CoverageJournalDaemonTest : public testing_support::ScratchDirTest {
 protected:
  std::string Journal() const {
    std::ifstream in(root_ / "daemons" / "cov" / "coverage.json");
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
};

TEST_F(CoverageJournalDaemonTest, EachBootRewritesTheJournalAndAdvertisesFalse) {
  std::filesystem::create_directories(root_ / "home");
  test_server::TestHubServer server;
  ASSERT_TRUE(server.Start());
  // An unreadable journal left by an earlier run is kept aside.
  std::filesystem::create_directories(root_ / "daemons" / "cov");
  std::ofstream(root_ / "daemons" / "cov" / "coverage.json") << "{\"initialized\":tr";
  std::string first_journal;
  for (int boot = 0; boot < 2; ++boot) {
    DaemonProcess daemon({.args = {"--name", "cov"},
                          .env = IsolatedDaemonEnvironment(root_, {{"DRAV_URL", server.base_url()}}),
                          .new_session = true});
    ASSERT_TRUE(daemon.WaitForLine("Connected and registered as 'cov'")) << daemon.Text();
    const std::string journal = Journal();
    EXPECT_TRUE(journal.starts_with(R"({"initialized":true,"instance_id":")")) << journal;
    EXPECT_TRUE(journal.ends_with(R"(","cumulative_covered":false})")) << journal;
    EXPECT_NE(journal, first_journal);  // this run's instance id
    first_journal = journal;
    const auto status = std::filesystem::status(root_ / "daemons" / "cov" / "coverage.json");
    EXPECT_EQ(status.permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_read |
                                                                       std::filesystem::perms::owner_write);
    daemon.Signal(SIGTERM);
    EXPECT_EQ(daemon.WaitForExit(), 0) << daemon.Text();
  }
  size_t aside = 0;
  for (const auto& entry : std::filesystem::directory_iterator(root_ / "daemons" / "cov")) {
    aside += entry.path().filename().string().starts_with("coverage.json.corrupt-") ? 1 : 0;
  }
  EXPECT_EQ(aside, 1u);
  size_t registrations = 0;
  for (const test_server::ReceivedMessage& message : server.Records().messages) {
    if (message.record.find("\"DaemonConnect\"") == std::string::npos) continue;
    ++registrations;
    EXPECT_NE(message.record.find("\"recordless_survivors_impossible\":false"), std::string::npos) << message.record;
  }
  EXPECT_GE(registrations, 2u);
}

}  // namespace
}  // namespace drav
