#include "daemon/orchestrator/steering/borrowed_snapshot_refresh.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <memory>

#include "core/async/event.h"
#include "tests/core/async/await_in_test.h"
#include "tests/daemon/orchestrator/orchestrator_test_support.h"
#include "tests/support/captured_log.h"
#include "tests/support/manual_clock.h"
#include "tests/support/test_task.h"
#include "tests/support/wait_until.h"

namespace drav {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing_support::AwaitInTest;

// A reviewer's runtime whose turn ends when the test says so.
class SnapshotReviewerRuntime : public orchestrator_testing::ExitedRuntime {
 public:
  explicit SnapshotReviewerRuntime(asio::any_io_executor executor) : idle(std::move(executor)) { idle.Set(); }
  boost::asio::awaitable<void> WaitForTurnIdleAsync(CancelToken cancel) override {
    turn_waits++;
    co_await idle.Wait(cancel);
  }
  boost::asio::awaitable<void> TerminateAsync(std::optional<std::chrono::nanoseconds> grace) override {
    terminations.push_back(grace.value_or(0ns));
    co_return;
  }
  Event idle;
  int turn_waits = 0;
  std::vector<std::chrono::nanoseconds> terminations;
};

class BorrowedSnapshotRefreshTest : public ::testing::Test {
 public:
  BorrowedSnapshotRefreshTest() { SetUpFreshAgent(); }

  void SetUpFreshAgent() {
    syncs_.clear();
    published_.clear();
    deleted_.clear();
    const Shared<SnapshotReviewerRuntime> runtime = MakeShared<SnapshotReviewerRuntime>(io_.get_executor());
    runtime_ = runtime;
    agent_ = std::make_shared<AgentInstance>(io_.get_executor(), AgentInstance::Launch{.id = "reviewer"}, runtime);
    agent_->borrowed_snapshot_source = "/home/me/Repo";
    agent_->work = WorkLocation::kOwnedWorktree;
    agent_->reviewer_bridge_token = "bridge-token";
    worktree_ = SnapshotWorktree{.path = "/state/wt/reviewer",
                                 .source_repo = "/home/me/Repo",
                                 .snapshot_root = std::nullopt,
                                 .review_context_root = "/state/ctx",
                                 .git_relative_cwd = "."};
    auth_ = BorrowAuthResult{.allowed = true,
                             .canonical_cwd = "/home/me/Repo/",
                             .canonical_git_root = "/home/me/Repo",
                             .reason = std::nullopt};
  }

  // Answers from the fixture's worktree and authorisation, and notes what
  // the refresh synchronised, published and deleted.
  class FixtureSources final : public IBorrowedSnapshotSources {
   public:
    explicit FixtureSources(BorrowedSnapshotRefreshTest& test) : t_(test) {}
    std::optional<SnapshotWorktree> WorktreeOf(const AgentInstance&) const override { return t_.worktree_; }
    BorrowAuthResult AuthorizeBorrow(const std::string&) const override { return t_.auth_; }
    asio::awaitable<Result<ReviewContextGeneration>> SyncSnapshotAsync(std::string repo, std::string root,
                                                                       std::string cwd, std::string context,
                                                                       CancelToken) override {
      t_.syncs_.push_back(repo + "|" + root + "|" + cwd + "|" + context);
      co_return ReviewContextGeneration{.id = "gen-2", .storage_path = "/state/ctx/gen-2", .json_utf8 = "{}"};
    }
    Result<std::optional<ReviewContextGeneration>> PublishReviewerContext(const std::string& token,
                                                                          ReviewContextGeneration generation) override {
      t_.published_.push_back(token + ":" + generation.id);
      return std::optional<ReviewContextGeneration>(
          ReviewContextGeneration{.id = "gen-1", .storage_path = "/state/ctx/gen-1", .json_utf8 = "{}"});
    }
    void DeleteTree(const std::string& path) override { t_.deleted_.push_back(path); }

   private:
    BorrowedSnapshotRefreshTest& t_;
  };

  Shared<IBorrowedSnapshotSources> Sources() { return MakeShared<FixtureSources>(*this); }

  // Runs the refresh on the loop; `answer` is set when it ends.
  void StartRefresh(std::optional<Result<bool>>& answer) {
    asio::co_spawn(
        io_,
        [](BorrowedSnapshotRefresh* refresh, AgentInstance* agent,
           std::optional<Result<bool>>* out) -> asio::awaitable<void> {
          Result<bool> result = co_await refresh->TryRefreshAsync(*agent);
          out->emplace(std::move(result));
        }(refresh_.get(), agent_.get(), &answer),
        testing_support::FailTestOnException{"refresh"});
  }

  std::optional<Result<bool>> Refresh(CancelToken stopping = {}) {
    refresh_ = std::make_unique<BorrowedSnapshotRefresh>(clock_, stopping, Sources(), Logger("snapshot"));
    return AwaitInTest(io_, refresh_->TryRefreshAsync(*agent_));
  }

  // Declared first, destroyed last: coroutine frames still waiting on it
  // are destroyed with the loop.
  testing_support::ManualClock clock_;
  asio::io_context io_;
  testing_support::CapturedLog log_;
  std::shared_ptr<SnapshotReviewerRuntime> runtime_;
  std::shared_ptr<AgentInstance> agent_;
  SnapshotWorktree worktree_;
  BorrowAuthResult auth_;
  std::unique_ptr<BorrowedSnapshotRefresh> refresh_;
  std::vector<std::string> syncs_;
  std::vector<std::string> published_;
  std::vector<std::string> deleted_;
};

TEST_F(BorrowedSnapshotRefreshTest, OnlySnapshotReviewersAreRefreshed) {
  struct Case {
    std::optional<std::string> source;
    WorkLocation work;
  };
  for (const Case& c : {Case{std::nullopt, WorkLocation::kOwnedWorktree}, Case{"/home/me/Repo", WorkLocation::kBorrowedCwd},
                        Case{"/home/me/Repo", WorkLocation::kInPlace}}) {
    agent_->borrowed_snapshot_source = c.source;
    agent_->work = c.work;
    std::optional<Result<bool>> answer = Refresh();
    ASSERT_TRUE(answer && *answer);
    EXPECT_TRUE(**answer);
  }
  EXPECT_EQ(runtime_->turn_waits, 0) << "no wait for a non-reviewer";
  EXPECT_TRUE(syncs_.empty());
}

TEST_F(BorrowedSnapshotRefreshTest, ARefreshPublishesTheNewGenerationAndDeletesTheReplacedOne) {
  // The canonical directory differs from the recorded source only by a
  // trailing separator.
  std::optional<Result<bool>> answer = Refresh();
  ASSERT_TRUE(answer && *answer);
  EXPECT_TRUE(**answer);
  EXPECT_EQ(syncs_, std::vector<std::string>{"/home/me/Repo|/state/wt/reviewer|.|/state/ctx"});
  EXPECT_EQ(published_, std::vector<std::string>{"bridge-token:gen-2"});
  EXPECT_EQ(deleted_, std::vector<std::string>{"/state/ctx/gen-1"});
  EXPECT_TRUE(runtime_->terminations.empty());
  EXPECT_EQ(agent_->pending_end_reason, "agent_exited");
}

TEST_F(BorrowedSnapshotRefreshTest, FailuresRefuseTheRoundAndTerminateTheReviewer) {
  struct Case {
    std::string name;
    std::function<void(BorrowedSnapshotRefreshTest&)> arrange;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"refused without a reason",
       [](BorrowedSnapshotRefreshTest& t) { t.auth_.allowed = false; },
       "borrow_auth_failed: source_identity_changed"},
      {"refused with a reason",
       [](BorrowedSnapshotRefreshTest& t) {
         t.auth_.allowed = false;
         t.auth_.reason = "not_allowed";
       },
       "borrow_auth_failed: not_allowed"},
      {"another repository",
       [](BorrowedSnapshotRefreshTest& t) { t.auth_.canonical_git_root = "/home/me/Other"; },
       "borrow_auth_failed: source_identity_changed"},
      // Paths differing only in case are two directories on Linux.
      {"a directory differing in case",
       [](BorrowedSnapshotRefreshTest& t) { t.auth_.canonical_cwd = "/home/me/repo"; },
       "borrow_auth_failed: source_identity_changed"},
      {"no relative directory", [](BorrowedSnapshotRefreshTest& t) { t.worktree_.git_relative_cwd.reset(); },
       "borrowed_snapshot_git_relative_cwd_missing"},
      {"no review context", [](BorrowedSnapshotRefreshTest& t) { t.worktree_.review_context_root.reset(); },
       "borrowed_snapshot_review_context_missing"},
      {"no bridge token", [](BorrowedSnapshotRefreshTest& t) { t.agent_->reviewer_bridge_token.reset(); },
       "borrowed_snapshot_review_context_token_missing"},
  };
  for (const Case& c : cases) {
    SetUpFreshAgent();
    c.arrange(*this);
    std::optional<Result<bool>> answer = Refresh();
    ASSERT_TRUE(answer && *answer) << c.name;
    EXPECT_FALSE(**answer) << c.name;
    EXPECT_TRUE(log_.Contains(c.logged)) << c.name;
    EXPECT_EQ(agent_->pending_end_reason, "borrowed_snapshot_refresh_failed") << c.name;
    EXPECT_EQ(runtime_->terminations, std::vector<std::chrono::nanoseconds>{10s}) << c.name;
    EXPECT_TRUE(published_.empty()) << c.name;
  }
}

TEST_F(BorrowedSnapshotRefreshTest, ATurnThatNeverEndsFailsAfterThirtySeconds) {
  runtime_->idle.Reset();
  refresh_ = std::make_unique<BorrowedSnapshotRefresh>(clock_, CancelToken(), Sources(), Logger("snapshot"));
  std::optional<Result<bool>> answer;
  StartRefresh(answer);
  io_.poll();
  clock_.Advance(29s);
  io_.poll();
  EXPECT_FALSE(answer.has_value());
  clock_.Advance(1s);
  testing_support::WaitUntil(
      io_, [&] { return answer.has_value(); }, 1s);
  ASSERT_TRUE(answer && answer->has_value());
  EXPECT_EQ(answer->value(), false);
  EXPECT_EQ(agent_->pending_end_reason, "borrowed_snapshot_refresh_failed");
  EXPECT_EQ(runtime_->terminations.size(), 1u);
  EXPECT_TRUE(syncs_.empty());
}

TEST_F(BorrowedSnapshotRefreshTest, TheDaemonStoppingIsNotAFailedRefresh) {
  runtime_->idle.Reset();
  CancelSource stopping;
  refresh_ = std::make_unique<BorrowedSnapshotRefresh>(clock_, stopping.Token(), Sources(), Logger("snapshot"));
  std::optional<Result<bool>> answer;
  StartRefresh(answer);
  io_.poll();
  stopping.Cancel();
  testing_support::WaitUntil(
      io_, [&] { return answer.has_value(); }, 1s);
  ASSERT_TRUE(answer);
  ASSERT_FALSE(*answer);
  EXPECT_TRUE(answer->error().IsCancelled());
  EXPECT_TRUE(runtime_->terminations.empty());
  EXPECT_EQ(agent_->pending_end_reason, "agent_exited");
}

}  // namespace
}  // namespace drav
