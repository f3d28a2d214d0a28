#include "daemon/orchestrator/handoff/handoff_preparation.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "daemon/worktrees/worktree_manager.h"
#include "tests/core/async/await_in_test.h"
#include "tests/daemon/worktrees/worktree_test_support.h"
#include "tests/support/git_sandbox.h"

namespace drav {
namespace {

namespace fs = std::filesystem;
using testing_support::AwaitInTest;

std::string WithoutLineEnd(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

HandoffLaunch HandedBlock(std::string sha) {
  return HandoffLaunch{.start = {.source_session_id = "src",
                                 .start_sha = std::move(sha),
                                 .checkout = "Detached",
                                 .branch = "work",
                                 .source = "Branch",
                                 .detach_reason = "BranchAbsent"},
                       .source = {.session_id = "src", .title = "Fix it", .repo_owner = "acme", .repo_name = "widgets"}};
}

TEST(HandoffLaunchRefusalTest, ShapesThatCannotHandOffAreRefusedInOrder) {
  const std::string sha(40, 'a');
  struct Case {
    std::string name;
    std::function<void(LaunchAgentCommand&)> change;
    bool resumed;
    std::optional<std::string> refusal;
  };
  const std::vector<Case> cases = {
      {"a plain hand-off", [](auto&) {}, false, std::nullopt},
      {"no hand-off", [](auto& c) { c.handoff.reset(); }, true, std::nullopt},
      {"resumed", [](auto&) {}, true, "invalid_handoff: a resumed launch cannot hand off"},
      {"resuming a session", [](auto& c) { c.resume_session_id = "s"; }, false,
       "invalid_handoff: a resumed launch cannot hand off"},
      {"an empty resume id", [](auto& c) { c.resume_session_id = ""; }, false, std::nullopt},
      {"a review, also borrowed", [](auto& c) { c.kind = LaunchKind::kReviewFlow; c.borrowed = true; }, false,
       "invalid_handoff: a review launch cannot hand off"},
      {"borrowed, also scratch", [](auto& c) { c.borrowed = true; c.scratch_workspace = true; }, false,
       "invalid_handoff: a borrowed launch cannot hand off"},
      {"scratch", [](auto& c) { c.scratch_workspace = true; }, false,
       "invalid_handoff: a scratch launch cannot hand off"},
      {"no start", [](auto& c) { c.handoff->start = {}; }, false, "invalid_handoff: the block is incomplete"},
      {"no source", [](auto& c) { c.handoff->source = {}; }, false, "invalid_handoff: the block is incomplete"},
      {"an unknown checkout", [](auto& c) { c.handoff->start.checkout = "Teleport"; }, false,
       "invalid_handoff: the start's shape is not one this daemon knows"},
      {"a commit that is no commit id", [](auto& c) { c.handoff->start.start_sha = "HEAD"; }, false,
       "invalid_handoff: the start's shape is not one this daemon knows"},
  };
  for (const Case& c : cases) {
    LaunchAgentCommand command;
    command.handoff = HandedBlock(sha);
    c.change(command);
    EXPECT_EQ(HandoffLaunchRefusal(command, c.resumed), c.refusal) << c.name;
  }
}

// A checkout of acme/widgets whose origin already holds the session's
// branch "work".
class HandoffPreparationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    repo_ = sandbox_.InitRepo("repo");
    sandbox_.Git(repo_, {"remote", "add", "origin", "git@example.test:acme/widgets.git"});
    sandbox_.Git(repo_, {"update-ref", "refs/remotes/origin/work", "HEAD"});
    sha_ = WithoutLineEnd(sandbox_.Git(repo_, {"rev-parse", "HEAD"}));
    root_ = fs::canonical(repo_).string();
  }

  Result<HandoffPreparationAnswer> Prepare(const LaunchAgentCommand& command) {
    return *AwaitInTest(io_, HandoffPreparation::PrepareAsync(worktrees_.manager, root_, command, {}));
  }

  testing_support::GitSandbox sandbox_;
  fs::path repo_;
  std::string root_;
  std::string sha_;
  boost::asio::io_context io_;
  testing_support::RealWorktreeManager worktrees_;
};

TEST_F(HandoffPreparationTest, TheSuccessorStartsAtTheBlocksCommitWithItsPrompt) {
  LaunchAgentCommand command;
  command.prompt = "Add the tests";
  command.handoff = HandedBlock(sha_);
  Result<HandoffPreparationAnswer> answer = Prepare(command);
  ASSERT_TRUE(answer) << answer.error().message;
  ASSERT_TRUE(std::holds_alternative<PreparedHandoff>(*answer)) << std::get<std::string>(*answer);
  const PreparedHandoff& prepared = std::get<PreparedHandoff>(*answer);
  EXPECT_NE(prepared.worktree.path, root_);
  EXPECT_EQ(WithoutLineEnd(sandbox_.Git(prepared.worktree.path, {"rev-parse", "HEAD"})), sha_);
  EXPECT_TRUE(prepared.prompt.starts_with("This session continues an earlier session")) << prepared.prompt;
  EXPECT_NE(prepared.prompt.find("\n- Push: git push origin 'HEAD:work'"), std::string::npos) << prepared.prompt;
  EXPECT_TRUE(prepared.prompt.ends_with("\n\nAdd the tests"));
}

TEST_F(HandoffPreparationTest, ACheckoutOfAnotherRepositoryIsRefusedWithItsPath) {
  LaunchAgentCommand command;
  command.handoff = HandedBlock(sha_);
  command.handoff->source.repo_name = "gadgets";
  Result<HandoffPreparationAnswer> answer = Prepare(command);
  ASSERT_TRUE(answer);
  EXPECT_EQ(std::get<std::string>(*answer), "repo_mismatch: " + root_ + " is not a checkout of acme/gadgets");
  command.handoff->source.repo_owner.reset();
  answer = Prepare(command);
  EXPECT_EQ(std::get<std::string>(*answer), "repo_mismatch: " + root_ + " is not a checkout of /gadgets");
  EXPECT_EQ(std::get<std::string>(*Prepare(LaunchAgentCommand{})), "invalid_handoff: the launch carries no hand-off");
}

}  // namespace
}  // namespace drav
