// The built daemon advertising the models a vendor's own program lists: a
// stand-in `cursor-agent` (a script of the test's own, which records how its
// listing was started) prints a coloured listing, and the DaemonConnect the
// loopback test server receives carries the parsed models.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>

#include "tests/support/daemon_process.h"
#include "tests/support/harness_registry_fixture.h"
#include "tests/support/runtime_test_files.h"
#include "tests/support/scratch_dir_test.h"
#include "tools/test_server/test_hub_server.h"

namespace drav {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_server::ServerRecords;
using testing_support::DaemonProcess;
using testing_support::IsolatedDaemonEnvironment;

// Start-up probes the vendor programs it finds before it connects.
constexpr auto kListingConnectLimit = 90s;

// The "vendor_models" of the first DaemonConnect, when it has one.
std::optional<boost::json::value> ConnectVendorModels(const ServerRecords& records) {
  for (const auto& m : records.messages) {
    if (m.message.target != "DaemonConnect") continue;
    const boost::json::object connect = boost::json::parse(m.message.arguments.at(0)).as_object();
    const boost::json::value* models = connect.if_contains("vendor_models");
    return models != nullptr ? *models : boost::json::value();
  }
  return std::nullopt;
}

class VendorModelListingDaemonTest : public testing_support::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    fs::create_directories(root_ / "home");
    ASSERT_TRUE(server_.Start());
  }

  DaemonProcess Start(const std::string& name) {
    return DaemonProcess({.args = {"--name", name},
                          .env = IsolatedDaemonEnvironment(
                              root_, {{"DRAV_URL", server_.base_url()},
                                      {"PATH", (root_ / "bin").string() + ":/usr/bin:/bin"},
                                      {"CURSOR_CONFIG_DIR", std::nullopt},
                                      {"XDG_CONFIG_HOME", std::nullopt}}),
                          .new_session = true});
  }

  test_server::TestHubServer server_;
};

TEST_F(VendorModelListingDaemonTest, ACursorListingInColourIsAdvertisedAsItsModels) {
  // Other starts of the program (its version) answer and record nothing.
  const fs::path records = root_ / "cursor-records";
  fs::create_directories(records);
  testing_support::WriteVendorFile(
      root_ / "bin" / "cursor-agent",
      "#!/bin/sh\n"
      "if [ \"$*\" != models ]; then echo 'cursor-agent 2026.01.01'; exit 0; fi\n"
      "echo \"$NO_COLOR\" > '" + records.string() + "/no_color'\n"
      "pwd > '" + records.string() + "/cwd'\n"
      "printf '\\033[1mAvailable models\\033[0m\\n\\n'\n"
      "printf 'gpt-5 - GPT-5 \\033[2m(current, default)\\033[0m\\n'\n"
      "printf '\\033[36msonnet-4\\033[0m\\n\\nTip: use --model <id> to switch.\\n'\n",
      true);
  DaemonProcess daemon = Start("listing");
  std::optional<boost::json::value> models;
  ASSERT_TRUE(server_.WaitFor([&](const ServerRecords& r) { return (models = ConnectVendorModels(r)).has_value(); },
                              kListingConnectLimit))
      << daemon.Text();
  ASSERT_TRUE(models->is_object()) << boost::json::serialize(*models) << daemon.Text();
  EXPECT_EQ(models->as_object()["cursor"],
            boost::json::parse(R"([{"value":"gpt-5","label":"GPT-5"},{"value":"sonnet-4","label":"sonnet-4"}])"))
      << boost::json::serialize(*models) << daemon.Text();
  // The listing ran in the vendor's own probe directory, with NO_COLOR set.
  EXPECT_EQ(testing_support::ReadText(records / "no_color"), "1\n");
  EXPECT_TRUE(testing_support::ReadText(records / "cwd").ends_with("/model-probe/cursor\n"))
      << testing_support::ReadText(records / "cwd");
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitForExit(30s), 0) << daemon.Text();
}

}  // namespace
}  // namespace drav
