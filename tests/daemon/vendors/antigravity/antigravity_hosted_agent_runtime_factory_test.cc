#include "daemon/vendors/antigravity/antigravity_hosted_agent_runtime_factory.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/async/spawn.h"
#include "core/process/process_runner.h"
#include "daemon/config/reviewer_consent.h"
#include "daemon/vendors/antigravity/antigravity_model_list.h"
#include "daemon/vendors/antigravity/antigravity_turn_command_line.h"
#include "daemon/worktrees/worktree_info.h"
#include "tests/core/async/await_in_test.h"
#include "tests/support/acp_activity_doubles.h"
#include "tests/support/acp_launch_doubles.h"
#include "tests/support/agy_turn_doubles.h"
#include "tests/support/model_listing_doubles.h"
#include "tests/support/runtime_test_files.h"

namespace drav {
namespace {

namespace asio = boost::asio;

std::optional<std::string> Variable(const SpawnRequest& request, std::string_view name) {
  const std::string prefix = std::string(name) + "=";
  for (const std::string& entry : request.environment) {
    if (entry.starts_with(prefix)) return entry.substr(prefix.size());
  }
  return std::nullopt;
}

class AntigravityTurnCommandLineTest : public ::testing::Test {
 protected:
  AntigravityTurnCommandLineTest() {
    auto worktree = std::make_shared<WorktreeInfo>();
    worktree->path = "/w/tree";
    context_.worktree = worktree;
    context_.agent_id = "a1";
    context_.server_url = "https://drav.example";
  }
  DaemonConfig config_;
  RuntimeStartContext context_;
};

TEST_F(AntigravityTurnCommandLineTest, TheArgumentsFollowTheLaunchAndTheTurn) {
  using Args = std::vector<std::string>;
  const Args base = {
      "-p", "", "--input-format", "stream-json", "--output-format", "stream-json", "--disable-slash-commands"};
  auto with = [&](Args tail) {
    Args all = base;
    all.insert(all.end(), tail.begin(), tail.end());
    return all;
  };
  struct Case {
    std::string name;
    bool review_flow = false;
    std::optional<std::string> model;
    std::optional<std::string> configured_model;
    int print_timeout = 600;
    std::optional<std::string> conversation;
    std::optional<std::string> effort;
    Args args;
  };
  const Case cases[] = {
      {"an interactive first turn",
       false,
       {},
       {},
       600,
       {},
       {},
       with({"--dangerously-skip-permissions", "--print-timeout", "600s"})},
      {"a reviewer's later turn",
       true,
       {},
       {},
       600,
       "conv-1",
       {},
       with({"--print-timeout", "600s", "--conversation", "conv-1"})},
      {"DEFAULT picks the configured model",
       false,
       "DEFAULT",
       "gemini-3",
       600,
       {},
       {},
       with({"--dangerously-skip-permissions", "--print-timeout", "600s", "--model", "gemini-3"})},
      {"default without a configured model names none",
       false,
       "default",
       {},
       600,
       {},
       {},
       with({"--dangerously-skip-permissions", "--print-timeout", "600s"})},
      {"a picked model and effort", false, "flash", "gemini-3", 600, "", "high",
       with({"--dangerously-skip-permissions", "--print-timeout", "600s", "--model", "flash", "--effort", "high"})},
      {"a print timeout of 0 is 1s",
       false,
       {},
       {},
       0,
       {},
       {},
       with({"--dangerously-skip-permissions", "--print-timeout", "1s"})},
  };
  for (const Case& c : cases) {
    config_.programs.antigravity_model = c.configured_model;
    config_.vendors.antigravity_turn_timeout_seconds = c.print_timeout;
    const RuntimeStartContext context = context_.With([&](RuntimeStartContext& copy) {
      copy.is_review_flow = c.review_flow;
      copy.model = c.model;
      copy.effort = c.effort;
    });
    const SpawnRequest request = AntigravityTurnCommandLine::BuildTurnPsi(config_, context, c.conversation, "/h");
    EXPECT_EQ(request.file_name, "agy") << c.name;
    EXPECT_EQ(request.working_directory, "/w/tree") << c.name;
    EXPECT_EQ(request.args, c.args) << c.name;
  }
}

TEST_F(AntigravityTurnCommandLineTest, TheEnvironmentLivesInTheHomeAndCarriesTheCapturedFlag) {
  ::setenv("XDG_CONFIG_HOME", "/x/config", 1);
  ::setenv("GEMINI_CLI_HOME", "/g", 1);
  ::setenv("AGY_ADC_AUTH", "stale", 1);
  struct Case {
    std::optional<std::string> captured;
  };
  for (const Case& c : {Case{"1"}, Case{std::nullopt}}) {
    config_.programs.antigravity_adc_auth = c.captured;
    const SpawnRequest request = AntigravityTurnCommandLine::BuildTurnPsi(config_, context_, std::nullopt, "/h/home");
    EXPECT_EQ(Variable(request, "AGY_ADC_AUTH"), c.captured);
    EXPECT_EQ(Variable(request, "HOME"), "/h/home");
    EXPECT_EQ(Variable(request, "TMPDIR"), "/h/home/tmp");
    EXPECT_EQ(Variable(request, "DRAV_CONFIG_DIR"), "/h/home/.config/drav");
    EXPECT_EQ(Variable(request, "XDG_CONFIG_HOME"), std::nullopt);
    EXPECT_EQ(Variable(request, "GEMINI_CLI_HOME"), std::nullopt);
    EXPECT_EQ(Variable(request, "DRAV_AGENT_ID"), "a1");
    EXPECT_EQ(Variable(request, "DRAV_URL"), "https://drav.example");
  }
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("GEMINI_CLI_HOME");
  ::unsetenv("AGY_ADC_AUTH");
}

TEST(AntigravityLaunchFailureTest, TheFirstTurnsDiagnosticsPickTheText) {
  struct Case {
    std::optional<std::string> head;
    bool deadline_passed;
    std::string code;
  };
  const Case cases[] = {
      {"Error: unknown flag: --input-format", false, "antigravity_reviewer_agy_too_old"},
      {"flag provided but not defined: -INPUT-FORMAT", true, "antigravity_reviewer_agy_too_old"},
      {"AUTHENTICATION REQUIRED", false, "antigravity_reviewer_auth_unavailable"},
      {"please log in first", true, "antigravity_reviewer_auth_unavailable"},
      {"something else", true, "antigravity_reviewer_launch_timeout"},
      {std::nullopt, true, "antigravity_reviewer_launch_timeout"},
      {"", false, "antigravity_reviewer_launch_failed"},
      {"input-format is fine", false, "antigravity_reviewer_launch_failed"},
  };
  for (const Case& c : cases) {
    const Error error = AntigravityHostedAgentRuntimeFactory::DescribeLaunchFailure(
        Error::Make("invalid_operation", "inner"), c.head, c.deadline_passed);
    EXPECT_EQ(error.code, c.code) << c.head.value_or("<none>");
    EXPECT_TRUE(error.message.starts_with(c.code + ": ")) << error.message;
  }
}

class AntigravityFactoryTest : public ::testing::Test {
 protected:
  AntigravityFactoryTest() {
    config_.paths.store = DaemonStore(dir_ / "daemons");
    config_.paths.home = UserHome{(dir_ / "home")};
    config_.hub.name = "d";
    config_.hub.daemon_epoch = "e1";
    std::filesystem::create_directories(dir_ / "home");
    std::filesystem::create_directories(dir_ / "tree");
  }
  AntigravityHostedAgentRuntimeFactory Factory(std::optional<std::string> prefix, std::optional<std::string> version) {
    return AntigravityHostedAgentRuntimeFactory(
        config_,
        AntigravityFactoryServices{
            .executor = io_.get_executor(),
            .clock = SystemClock(),
            .programs = MakeShared<testing_support::FixedAcpPrograms>(std::move(prefix), std::move(version)),
            .activity = MakeShared<testing_support::FixedAcpActivitySource>(),
            .turns = starter_,
            .model_list = MakeShared<AntigravityModelList>((dir_ / "home"), Logger("agy-test")),
            .model_probe =
                MakeShared<CliModelListProbe>(MakeShared<ProcessRunner>(), SystemClock(), Logger("agy-test")),
            .follow_up = follow_ups_},
        Logger("agy-factory-test"));
  }
  void Affirm(const std::string& version) {
    ASSERT_TRUE(ReviewerVersionStore::For(config_.paths.store->StateDirectory("d"), "antigravity").Affirm(version));
  }
  RuntimeStartContext Interactive() {
    RuntimeStartContext context;
    context.agent_id = "a1";
    context.work = WorkLocation::kOwnedWorktree;
    auto worktree = std::make_shared<WorktreeInfo>();
    worktree->path = dir_ / "tree";
    context.worktree = worktree;
    context.prompt = "hello";
    return context;
  }
  std::filesystem::path HomeRoot() const {
    return std::filesystem::path(dir_ / "daemons") / "d" / "antigravity-reviewers";
  }

  class ScriptedStarter final : public IAgyTurnStarter {
   public:
    explicit ScriptedStarter(testing_support::FakeAgySpawner& spawner) : spawner_(spawner) {}
    asio::awaitable<Result<std::shared_ptr<IAgyTurnProcess>>> StartAsync(AgyTurnSpawn spawn,
                                                                         CancelToken cancel) override {
      requests.push_back(spawn.request);
      co_return co_await spawner_.SpawnAsync(spawn.prompt, std::nullopt, cancel);
    }
    std::vector<SpawnRequest> requests;

   private:
    testing_support::FakeAgySpawner& spawner_;
  };

  testing_support::TempDir dir_;
  asio::io_context io_;
  DaemonConfig config_;
  testing_support::FakeAgySpawner spawner_{io_.get_executor()};
  Shared<ScriptedStarter> starter_ = MakeShared<ScriptedStarter>(spawner_);
  testing_support::CountedModelProbeFollowUps follow_ups_;
};

TEST_F(AntigravityFactoryTest, TheVersionGateGuardsEveryLaunchAndConsentOnlyReviewers) {
  EXPECT_EQ(Factory(std::nullopt, "1.2.0").LaunchRefusal(false).text,
            "antigravity_reviewer_binary_missing: 'agy' does not resolve to an executable. Install the Antigravity CLI "
            "(the `agy` binary — the IDE alone is not enough), or set DRAV_ANTIGRAVITY_PATH to its location.");
  const AntigravityHostedAgentRuntimeFactory::Refusal unresolved = Factory("/opt/bin/", "").LaunchRefusal(false);
  ASSERT_TRUE(unresolved.text);
  EXPECT_TRUE(unresolved.text->starts_with("antigravity_reviewer_version_unresolved: ")) << *unresolved.text;
  EXPECT_TRUE(unresolved.probe_failed);
  Affirm("1.2.0");
  EXPECT_EQ(Factory("/opt/bin/", "1.2.0").LaunchRefusal(false).text, std::nullopt);
  EXPECT_TRUE(Factory("/opt/bin/", "1.2.0").DescribeUnattendedSupport().supported);
  config_.reviewers.antigravity_reviewer_gate = false;
  // With consent off a reviewer is refused before the program is looked up.
  const std::optional<std::string> disabled = Factory(std::nullopt, std::nullopt).LaunchRefusal(true).text;
  ASSERT_TRUE(disabled);
  EXPECT_TRUE(disabled->starts_with("antigravity_unattended_reviewer_disabled: ")) << *disabled;
  EXPECT_EQ(Factory("/opt/bin/", "1.2.0").LaunchRefusal(false).text, std::nullopt);
}

TEST_F(AntigravityFactoryTest, StartsItCannotHostAreRefusedBeforeAnythingIsMade) {
  Affirm("1.2.0");
  AntigravityHostedAgentRuntimeFactory factory = Factory("/opt/bin/", "1.2.0");
  struct Case {
    std::string name;
    std::function<void(RuntimeStartContext&)> change;
    std::string code;
  };
  const Case cases[] = {
      {"a PR review", [](RuntimeStartContext& c) { c.is_review = true; }, "antigravity_pr_review_unsupported"},
      {"a borrowed workspace", [](RuntimeStartContext& c) { c.work = WorkLocation::kBorrowedCwd; },
       "antigravity_reviewer_requires_owned_worktree"},
      {"a reviewer without a result channel", [](RuntimeStartContext& c) { c.is_review_flow = true; },
       "invalid_operation"},
  };
  for (const Case& c : cases) {
    const Result<HostedRuntimeStart> started =
        *testing_support::AwaitInTest(io_, factory.StartAsync(Interactive().With(c.change), CancelToken{}));
    ASSERT_FALSE(started) << c.name;
    EXPECT_EQ(started.error().code, c.code) << c.name << ": " << started.error().message;
  }
  EXPECT_TRUE(starter_->requests.empty());
  EXPECT_TRUE(!std::filesystem::exists(HomeRoot()) || std::filesystem::is_empty(HomeRoot()));
}

TEST_F(AntigravityFactoryTest, AStartCancelledByItsCallerDisposesTheRuntimeAndRemovesTheHome) {
  Affirm("1.2.0");
  AntigravityHostedAgentRuntimeFactory factory = Factory("/opt/bin/", "1.2.0");
  auto child = std::make_shared<testing_support::FakeAgyTurn>(io_.get_executor(), SystemClock(), 4242);
  spawner_.Queue({.child = child});
  CancelSource caller;
  std::optional<Result<HostedRuntimeStart>> outcome;
  bool done = false;
  const RuntimeStartContext context = Interactive();
  asio::co_spawn(io_, StoreResult(factory.StartAsync(context, caller.Token()), outcome),
                 [&](std::exception_ptr) { done = true; });
  testing_support::WaitUntil(
      io_, [&] { return !starter_->requests.empty(); }, std::chrono::seconds(30));
  ASSERT_EQ(starter_->requests.size(), 1u);
  const std::string home = *Variable(starter_->requests[0], "HOME");
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(home) / ".gemini/config/mcp_config.json"));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(home) / ".gemini/antigravity-cli/settings.json"));
  EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::path(home) / "tmp"));
  caller.Cancel();
  testing_support::WaitUntil(
      io_, [&] { return done; }, std::chrono::seconds(30));
  ASSERT_TRUE(outcome.has_value());
  ASSERT_FALSE(*outcome);
  EXPECT_TRUE(outcome->error().IsCancelled()) << outcome->error().message;
  EXPECT_TRUE(child->HasExited());
  EXPECT_FALSE(std::filesystem::exists(home));
}

}  // namespace
}  // namespace drav
