// The built daemon advertises a gated vendor's unattended reviewer only when
// its gate allows it: Kiro's installed build is recorded as the minimum at
// start-up and admitted, and so is OpenCode's; Grok's reviewer is switched
// off by the person.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/daemon/vendors/probing/fake_program.h"
#include "tests/support/advertised_capabilities.h"
#include "tests/support/daemon_process.h"
#include "tests/support/scratch_dir_test.h"
#include "tools/test_server/test_hub_server.h"

namespace drav {
namespace {

using namespace std::chrono_literals;
using test_server::ServerRecords;
using testing_support::DaemonProcess;
using testing_support::IsolatedDaemonEnvironment;

class AcpReviewerGatesDaemonTest : public testing_support::ScratchDirTest {
 protected:
  // A vendor program that prints `version` when asked for it.
  std::string FakeProgram(const std::string& name, const std::string& version) {
    return testing_support::WriteFakeProgram(root_ / "bin" / name,
                                             "if [ \"$1\" = --version ]; then echo '" + version + "'; fi");
  }
};

// The unattended vendors of the last registration or capabilities update,
// or none before the first; the start-up's probes answer after the
// registration may have gone.
std::optional<std::vector<std::string>> UnattendedVendors(const ServerRecords& records) {
  std::optional<std::vector<std::string>> vendors;
  for (const boost::json::object& sent : testing_support::Advertisements(records)) {
    vendors.emplace();
    if (const boost::json::value* listed = sent.if_contains("unattended_vendors"); listed && listed->is_array()) {
      for (const auto& vendor : listed->as_array()) vendors->emplace_back(vendor.as_string());
    }
  }
  return vendors;
}

TEST_F(AcpReviewerGatesDaemonTest, OnlyReviewersTheirGatesAdmitAreAdvertised) {
  std::filesystem::create_directories(root_ / "home");
  test_server::TestHubServer server;
  ASSERT_TRUE(server.Start());
  DaemonProcess daemon({.args = {"--name", "gates"},
                        .env = IsolatedDaemonEnvironment(
                            root_, {{"DRAV_URL", server.base_url()},
                                    {"DRAV_KIRO_PATH", FakeProgram("kiro-cli", "kiro-cli 1.4.0")},
                                    {"DRAV_OPENCODE_PATH", FakeProgram("opencode", "1.2.3")},
                                    {"DRAV_GROK_PATH", FakeProgram("grok", "0.9.1")},
                                    {"DRAV_GROK_UNATTENDED_REVIEWER", "0"}}),
                        .new_session = true});
  ASSERT_TRUE(daemon.WaitForLine("Connected and registered as 'gates'", 90s)) << daemon.Text();
  std::optional<std::vector<std::string>> vendors;
  auto listed = [&](const char* vendor) {
    return std::find(vendors->begin(), vendors->end(), vendor) != vendors->end();
  };
  ASSERT_TRUE(server.WaitFor(
      [&](const ServerRecords& r) {
        vendors = UnattendedVendors(r);
        return vendors.has_value() && listed("kiro");
      },
      testing_support::kDaemonEventLimit))
      << daemon.Text();
  EXPECT_FALSE(listed("grok"));
  EXPECT_TRUE(listed("opencode"));
}

}  // namespace
}  // namespace drav
