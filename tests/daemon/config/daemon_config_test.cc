/*
 * Checks the daemon configuration: its validation messages, the members that must be set before
 * use, the repository scope and the live part that changes while the daemon runs. Each test starts
 * from a default DaemonConfig and sets only what it needs. The live part is reached through
 * live(), which may be called from several threads, and its Codex generations only ever go up.
 */
#include "daemon/config/daemon_config.h"

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

namespace drav {
namespace {

TEST(DaemonConfigTest, ValidateReportsErrorsInOrder) {
  const std::string bad_url = "ServerUrl must be a valid http/https URL, got: ";
  const std::string no_agents = "MaxConcurrentAgents must be 0 (unlimited) or a positive number";
  struct Case {
    std::string server_url;
    int32_t max_agents;
    std::string worktree_root;
    std::vector<std::string> errors;
  };
  // Errors are collected rather than stopping at the first, so the last row reports all three in a
  // fixed order. A blank URL counts as missing, not as invalid. Control characters are dropped
  // from the echoed URL, so the line break before X does not split the message. An agent limit of
  // 0 is valid and means unlimited.
  const Case cases[] = {
      {"https://drav.example", 0, "/w", {}},
      {"HTTPS://drav.example/base", 20, "/w", {}},
      {"http://localhost:5000", 20, "/w", {}},
      {"  ", 20, "/w", {"ServerUrl is required"}},
      {"ftp://drav.example", 20, "/w", {bad_url + "ftp://drav.example"}},
      {"/relative/path", 20, "/w", {bad_url + "/relative/path"}},
      {"https://drav.example/\r\nX: 1",
       20,
       "/w",
       {"ServerUrl must not contain spaces or control characters, got: https://drav.example/X: 1"}},
      {"https://drav.example", -1, "/w", {no_agents}},
      {"", -1, " ", {"ServerUrl is required", no_agents, "WorktreeRoot is required"}},
  };
  for (const Case& c : cases) {
    DaemonConfig config;
    config.hub.server_url = c.server_url;
    config.live().SetMaxConcurrentAgents(c.max_agents);
    config.paths.worktree_root = c.worktree_root;
    EXPECT_EQ(config.Validate(), c.errors) << c.server_url;
  }
}

TEST(DaemonConfigTest, RequiredMembersRefuseToBeReadUnset) {
  DaemonConfig config;
  // Reading an unset required member throws instead of giving a default, and assigning it is
  // enough to make it readable.
  EXPECT_THROW(config.paths.store->Root(), std::logic_error);
  EXPECT_THROW(*config.start.profiles, std::logic_error);
  config.paths.store = DaemonStore("/tmp/daemons");
  EXPECT_EQ(config.paths.store->Root(), "/tmp/daemons");
}

TEST(DaemonConfigTest, AcknowledgedCodexOnlyMovesForward) {
  DaemonConfig config;
  // A generation is installed only if it is higher than the one held: 2 is refused after 3, and so
  // is a second 3. Acknowledgements and failed registrations follow the same rule, each with its
  // own record.
  const std::pair<int64_t, bool> steps[] = {{3, true}, {2, false}, {3, false}, {5, true}};
  for (const auto& [generation, installed] : steps) {
    EXPECT_EQ(config.live().AcknowledgeCodex(CodexTransportResolution{.generation = generation}), installed) << generation;
    EXPECT_EQ(config.live().CodexRegistrationFailed(CodexTransportResolution{.generation = generation}), installed);
  }
  EXPECT_EQ(config.live().AcknowledgedCodex()->generation, 5);
  EXPECT_EQ(config.live().CodexRegistrationFailedGeneration(), 5);
}

TEST(DaemonConfigTest, RacingAcknowledgementsKeepTheNewest) {
  for (int round = 0; round < 200; ++round) {
    DaemonConfig config;
    // Either thread may come first. If 6 is installed first, 4 must be refused, and if 4 is first,
    // 6 replaces it, so both orders end at 6. The rounds repeat to give different interleavings a
    // chance.
    std::thread older([&] { config.live().AcknowledgeCodex(CodexTransportResolution{.generation = 4}); });
    std::thread newer([&] { config.live().AcknowledgeCodex(CodexTransportResolution{.generation = 6}); });
    older.join();
    newer.join();
    ASSERT_EQ(config.live().AcknowledgedCodex()->generation, 6);
  }
}

TEST(DaemonConfigTest, AdvertiseReplacesTheWholeRecord) {
  DaemonConfig config;
  // Before anything is advertised there is already a record to read, equal to an empty one.
  EXPECT_EQ(*config.live().Advertisement(), UnattendedAdvertisement{});
  config.live().Advertise({UnattendedVendorCapability{.vendor = "claude"}}, CodexTransportResolution{.generation = 2});
  const auto advertised = config.live().Advertisement();
  ASSERT_TRUE(advertised->capabilities.has_value());
  EXPECT_EQ(advertised->capabilities->at(0).vendor, "claude");
  EXPECT_EQ(advertised->codex.generation, 2);
}

TEST(DaemonConfigTest, RepositoryScope) {
  DaemonConfig config;
  // An empty list of allowed repositories allows any path, even one that does not exist.
  EXPECT_TRUE(config.IsRepoAllowed("/no/such/repository"));
  const std::string base = ::testing::TempDir() + "drav-scope";
  std::filesystem::create_directories(base + "/inside/repo");
  std::filesystem::create_directories(base + "/other");
  // The pattern covers what lies below inside and also inside itself, but not its sibling other. A
  // relative path is refused although its text resembles an allowed one.
  config.agents.allowed_repos = {base + "/inside/*"};
  EXPECT_TRUE(config.IsRepoAllowed(base + "/inside/repo"));
  EXPECT_TRUE(config.IsRepoAllowed(base + "/inside"));
  EXPECT_FALSE(config.IsRepoAllowed(base + "/other"));
  EXPECT_FALSE(config.IsRepoAllowed("inside/repo"));
  std::filesystem::remove_all(base);
}

TEST(DaemonConfigTest, ProfileDependentAnswersBeforeStartUpSetsTheProfile) {
  DaemonConfig config;
  // Without a profile the settings read as empty rather than as a failure.
  EXPECT_EQ(config.ReadExperimentalSettings(), ExperimentalSettingsRead::Empty());
  EXPECT_EQ(config.DestinationRefusal(), std::nullopt);
  EXPECT_FALSE(config.UpdateCheckOff());
  EXPECT_EQ(config.live().ExperimentalSettingsError(), std::nullopt);
  config.live().SetExperimentalSettingsError("experimental.json could not be read");
  EXPECT_EQ(config.live().ExperimentalSettingsError(), "experimental.json could not be read");
}

}  // namespace
}  // namespace drav
