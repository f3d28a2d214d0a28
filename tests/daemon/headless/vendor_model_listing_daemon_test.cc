// The built daemon advertising the models a vendor's own program lists: a
// stand-in `cursor-agent` (a script of the test's own, which records how its
// listing was started) prints a coloured listing, and the registration or
// capabilities update the loopback test server receives carries the parsed
// models; the daemon registers without waiting for a listing; a listing that
// hangs holds its directory until it ends, and then Cursor is probed again.
// Mistral Vibe's models come from a session of its ACP program.

#include <signal.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/advertised_capabilities.h"
#include "tests/support/build_paths.h"
#include "tests/support/daemon_process.h"
#include "tests/support/debug_ticks.h"
#include "tests/support/harness_registry_fixture.h"
#include "tests/support/runtime_test_files.h"
#include "tests/support/scratch_dir_test.h"
#include "tests/support/test_dependencies.h"
#include "tests/support/wait_until.h"
#include "tools/test_server/test_hub_server.h"

namespace drav {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_server::ServerRecords;
using testing_support::DaemonProcess;
using testing_support::IsolatedDaemonEnvironment;
using testing_support::LastAdvertisedModels;

// Start-up probes the vendor programs' versions before it connects.
constexpr auto kListingConnectLimit = 90s;

class VendorModelListingDaemonTest : public testing_support::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    fs::create_directories(root_ / "home");
    ASSERT_TRUE(server_.Start());
  }

  DaemonProcess Start(const std::string& name, std::map<std::string, std::optional<std::string>> extra = {}) {
    extra.insert({{"DRAV_URL", server_.base_url()},
                  {"PATH", (root_ / "bin").string() + ":/usr/bin:/bin"},
                  {"CURSOR_CONFIG_DIR", std::nullopt},
                  {"XDG_CONFIG_HOME", std::nullopt}});
    return DaemonProcess(
        {.args = {"--name", name}, .env = IsolatedDaemonEnvironment(root_, extra), .new_session = true});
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
  // The registration carries them, or an update once the listing answered.
  std::optional<boost::json::value> models;
  ASSERT_TRUE(server_.WaitFor(
      [&](const ServerRecords& r) { return (models = LastAdvertisedModels(r, "cursor")).has_value(); },
      kListingConnectLimit))
      << daemon.Text();
  EXPECT_EQ(*models,
            boost::json::parse(R"([{"value":"gpt-5","label":"GPT-5"},{"value":"sonnet-4","label":"sonnet-4"}])"))
      << boost::json::serialize(*models) << daemon.Text();
  // The listing ran in the vendor's own probe directory, with NO_COLOR set.
  EXPECT_EQ(testing_support::ReadText(records / "no_color"), "1\n");
  EXPECT_TRUE(testing_support::ReadText(records / "cwd").ends_with("/model-probe/cursor\n"))
      << testing_support::ReadText(records / "cwd");
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitForExit(30s), 0) << daemon.Text();
}

// The capability updates' Cursor models, in the order the server got them.
std::vector<boost::json::value> UpdatedCursorModels(const ServerRecords& records) {
  std::vector<boost::json::value> models;
  for (const auto& m : records.messages) {
    if (m.message.target != "DaemonUpdateCapabilities" || m.message.arguments.empty()) continue;
    const boost::json::value update = boost::json::parse(m.message.arguments[0]);
    const boost::json::value* vendors = update.as_object().if_contains("vendor_models");
    if (vendors == nullptr || !vendors->is_object()) continue;
    if (const boost::json::value* cursor = vendors->as_object().if_contains("cursor")) models.push_back(*cursor);
  }
  return models;
}

// Start-up gives up waiting for a listing that hangs, which keeps running
// and holds Cursor's probe directory: the probe the replaced program asks
// for is skipped with a warning. When the hung listing ends (with nothing
// listed) Cursor is probed once more, and those models reach the server.
TEST_F(VendorModelListingDaemonTest, AHungListingSkipsTheNextProbeAndItsEndBringsOneFollowUp) {
  if (std::string reason = testing_support::DebugTicksUnavailable(); !reason.empty()) GTEST_SKIP() << reason;
  const fs::path records = root_ / "cursor-records";
  fs::create_directories(records);
  const std::string listings = (records / "listings").string();
  const std::string release = (records / "release").string();
  const std::string started = (records / "started").string();
  // Until "release" exists a listing waits for it and then fails; after, it
  // lists gpt-5. Replaced whole, as an installer does.
  const auto write_program = [&](std::string_view extra) {
    const fs::path next = root_ / "bin" / ".cursor-agent.next";
    testing_support::WriteVendorFile(next,
                                     "#!/bin/sh\n" + std::string(extra) +
                                         "if [ \"$*\" != models ]; then echo 'cursor-agent 2026.01.01'; exit 0; fi\n"
                                         "echo listing >> '" +
                                         listings +
                                         "'\n"
                                         "if [ ! -e '" +
                                         release +
                                         "' ]; then\n"
                                         "  touch '" +
                                         started +
                                         "'\n"
                                         "  while [ ! -e '" +
                                         release +
                                         "' ]; do sleep 0.05; done\n"
                                         "  exit 3\n"
                                         "fi\n"
                                         "printf 'Available models\\n\\ngpt-5 - GPT-5\\n'\n",
                                     true);
    fs::rename(next, root_ / "bin" / "cursor-agent");
  };
  write_program("");
  const auto listing_count = [&] {
    const std::string text = testing_support::ReadText(listings);
    return std::count(text.begin(), text.end(), '\n');
  };
  DaemonProcess daemon = Start(
      "hung-listing", {{"DRAV_DEBUG_STARTUP_CATALOG_CEILING_MS", "1000"}, {"DRAV_DEBUG_VENDOR_WATCH_TICK_MS", "200"}});
  ASSERT_TRUE(daemon.WaitForLine("Model catalog probe for cursor did not finish within 1s", kListingConnectLimit))
      << daemon.Text();
  ASSERT_TRUE(daemon.WaitForLine("Connected and registered as 'hung-listing'", testing_support::kDaemonConnectLimit))
      << daemon.Text();
  ASSERT_TRUE(testing_support::WaitUntil([&] { return fs::exists(started); }, testing_support::kDaemonEventLimit))
      << daemon.Text();

  write_program("# the upgraded program\n");
  ASSERT_TRUE(daemon.WaitForLine("cursor model list probe skipped: the previous one is still stuck",
                                 testing_support::kDaemonEventLimit))
      << daemon.Text();
  EXPECT_EQ(listing_count(), 1);
  EXPECT_TRUE(UpdatedCursorModels(server_.Records()).empty());

  std::ofstream(release).put('\n');
  std::vector<boost::json::value> updated;
  ASSERT_TRUE(server_.WaitFor([&](const ServerRecords& r) { return !(updated = UpdatedCursorModels(r)).empty(); },
                              testing_support::kDaemonEventLimit))
      << daemon.Text();
  EXPECT_EQ(updated.back(), boost::json::parse(R"([{"value":"gpt-5","label":"GPT-5"}])"));
  EXPECT_EQ(listing_count(), 2) << daemon.Text();
  EXPECT_TRUE(daemon.WaitForLine("Re-advertising unattended vendor capabilities (a skipped cursor model list probe)",
                                 testing_support::kDaemonEventLimit))
      << daemon.Text();
  const std::vector<std::string> lines = daemon.Lines();
  EXPECT_EQ(
      std::count_if(lines.begin(), lines.end(),
                    [](const std::string& line) { return line.find("model list probe skipped") != std::string::npos; }),
      1)
      << daemon.Text();
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitForExit(30s), 0) << daemon.Text();
}

// A listing that has not answered holds nothing back: the daemon registers
// while it still waits, and the models it lists once released reach the
// server in a capabilities update.
TEST_F(VendorModelListingDaemonTest, TheDaemonRegistersWhileAListingWaitsAndAdvertisesItsModelsOnceItAnswers) {
  const fs::path records = root_ / "cursor-records";
  fs::create_directories(records);
  const std::string release = (records / "release").string();
  const std::string started = (records / "started").string();
  testing_support::WriteVendorFile(root_ / "bin" / "cursor-agent",
                                   "#!/bin/sh\n"
                                   "if [ \"$*\" != models ]; then echo 'cursor-agent 2026.01.01'; exit 0; fi\n"
                                   "echo $$ > '" + started + ".tmp'; mv '" + started + ".tmp' '" + started + "'\n"
                                   "while [ ! -e '" + release + "' ]; do sleep 0.05; done\n"
                                   "printf 'Available models\\n\\ngpt-5 - GPT-5\\n'\n",
                                   true);
  DaemonProcess daemon = Start("waiting-listing");
  ASSERT_TRUE(daemon.WaitForLine("Connected and registered as 'waiting-listing'", kListingConnectLimit))
      << daemon.Text();
  // The listing started and is still waiting for its release.
  ASSERT_TRUE(testing_support::WaitUntil([&] { return fs::exists(started); }, testing_support::kDaemonEventLimit))
      << daemon.Text();
  const pid_t listing = std::stoi(testing_support::ReadText(started));
  EXPECT_EQ(::kill(listing, 0), 0) << "the listing ended before the daemon registered\n" << daemon.Text();
  EXPECT_TRUE(UpdatedCursorModels(server_.Records()).empty());

  std::ofstream(release).put('\n');
  std::optional<boost::json::value> models;
  ASSERT_TRUE(server_.WaitFor(
      [&](const ServerRecords& r) { return (models = LastAdvertisedModels(r, "cursor")).has_value(); },
      testing_support::kDaemonEventLimit))
      << daemon.Text();
  EXPECT_EQ(*models, boost::json::parse(R"([{"value":"gpt-5","label":"GPT-5"}])"));
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitForExit(30s), 0) << daemon.Text();
}

// A stand-in `vibe-acp` (the official ACP SDK's agent of
// tools/conformance, offering two models in its new sessions) is asked for
// its models: they are kept under the daemon's state with the five-line
// input key, and then advertised.
TEST_F(VendorModelListingDaemonTest, MistralVibesSessionModelsAreKeptAndAdvertised) {
  DRAV_NEEDS(testing_support::MissingConformancePackage("@agentclientprotocol/sdk"));
  const fs::path sdk = fs::path(DRAV_SOURCE_DIR) / "tools" / "conformance";
  const fs::path starts = root_ / "vibe-starts.log";
  // Its version is answered before the agent notes a start: the probe's
  // start is the only one the log holds.
  testing_support::WriteVendorFile(root_ / "bin" / "vibe-acp",
                                   "#!/bin/sh\n"
                                   "if [ \"$1\" = --version ]; then echo 'vibe-acp 1.3.1'; exit 0; fi\n"
                                   "ACP_TEST_STARTS_LOG='" +
                                       starts.string() +
                                       "' "
                                       "ACP_TEST_SESSION_MODELS='[{\"modelId\":\"devstral-2\",\"name\":\"Devstral 2\"},"
                                       "{\"modelId\":\"mistral-medium\",\"name\":\"Mistral Medium\"}]' "
                                       "exec node '" +
                                       (sdk / "acp_agent.mjs").string() + "'\n",
                                   true);
  DaemonProcess daemon = Start("vibe-models");
  const boost::json::value offered = boost::json::parse(R"([{"value":"devstral-2","label":"Devstral 2"},)"
                                                        R"({"value":"mistral-medium","label":"Mistral Medium"}])");
  std::optional<boost::json::value> models;
  ASSERT_TRUE(server_.WaitFor(
      [&](const ServerRecords& r) { return (models = LastAdvertisedModels(r, "mistral-vibe")) == offered; },
      kListingConnectLimit))
      << (models ? boost::json::serialize(*models) : std::string("no Mistral Vibe models")) << daemon.Text();

  // The probe ran in <state>/model-probe/mistral-vibe/cwd.
  const std::string started = testing_support::ReadText(starts.string());
  const boost::json::value first = boost::json::parse(started.substr(0, started.find('\n')));
  const fs::path directory = fs::path(std::string(first.at("cwd").as_string())).parent_path();
  EXPECT_TRUE(directory.string().ends_with("/model-probe/mistral-vibe")) << directory;
  EXPECT_NE(testing_support::ReadText((directory / "mistral-vibe.json").string()).find("mistral-medium"),
            std::string::npos);
  const std::string key = testing_support::ReadText((directory / "mistral-vibe.inputs").string());
  EXPECT_EQ(std::count(key.begin(), key.end(), '\n'), 5) << key;
  EXPECT_TRUE(key.starts_with((root_ / "bin" / "vibe-acp").string() + "|")) << key;
  EXPECT_EQ(testing_support::ModeBits((directory / "mistral-vibe.inputs").string()), 0600u);
  EXPECT_TRUE(daemon.WaitForLine("Mistral Vibe model probe: 2 models kept for the model catalog")) << daemon.Text();
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitForExit(30s), 0) << daemon.Text();
}

}  // namespace
}  // namespace drav
