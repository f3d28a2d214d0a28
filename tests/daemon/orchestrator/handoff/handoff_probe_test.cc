#include "daemon/orchestrator/handoff/handoff_probe.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <filesystem>
#include <string>

#include "daemon/orchestrator/handoff_outcome_store.h"
#include "daemon/worktrees/borrow_authorizer.h"
#include "tests/daemon/worktrees/worktree_test_support.h"
#include "tests/support/git_sandbox.h"
#include "tests/support/manual_clock.h"
#include "tests/support/manual_loop.h"

namespace drav {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::ManualClock;
using testing_support::ManualLoop;

std::string Trim(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// A checkout of acme/widgets (origin named by an https URL) with a local
// branch "work"; origin is never asked unless a test points it somewhere.
class HandoffProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    repo_ = sandbox_.InitRepo("repo");
    sandbox_.Git(repo_, {"branch", "work"});
    // What an earlier fetch left of origin's branch.
    sandbox_.Git(repo_, {"update-ref", "refs/remotes/origin/work", "HEAD"});
    sandbox_.Git(repo_, {"remote", "add", "origin", "https://example.test/acme/widgets.git"});
    head_ = Trim(sandbox_.Git(repo_, {"rev-parse", "HEAD"}));
    fs::create_directories(sandbox_.root() / "loose");
  }

  HandoffProbeReplyDto Probe(HandoffProbeRequestDto request) {
    Result<HandoffProbeReplyDto> reply = loop_.Drive(probe_.ProbeAsync(std::move(request), {}));
    EXPECT_TRUE(reply);
    return reply ? *reply : HandoffProbeReplyDto{};
  }

  HandoffProbeRequestDto Request(const fs::path& directory, std::string branch, bool local_only) const {
    return HandoffProbeRequestDto{.repo_path = directory.string(),
                                  .repo_owner = "Acme",
                                  .repo_name = "WIDGETS",
                                  .branch = std::move(branch),
                                  .local_only = local_only};
  }

  testing_support::GitSandbox sandbox_;
  fs::path repo_;
  std::string head_;
  // Before the loop, so that tasks still waiting on the clock when the test
  // ends are destroyed with the loop while the clock is there.
  ManualClock clock_;
  asio::io_context io_;
  ManualLoop loop_{io_, clock_};
  testing_support::RealWorktreeManager worktrees_{clock_};
  BorrowAuthorizer borrow_{worktrees_.config};
  HandoffOutcomeStore outcomes_{sandbox_.root().string(), clock_, Logger("test")};
  HandoffProbe probe_{io_.get_executor(),
                      std::shared_ptr<WorktreeManager>(std::shared_ptr<void>(), &worktrees_.manager),
                      borrow_,
                      outcomes_,
                      clock_,
                      Logger("test")};
};

TEST_F(HandoffProbeTest, RefusesDirectoriesThatAreNotACheckoutOfTheSource) {
  EXPECT_EQ(Probe(Request(sandbox_.root() / "loose", "work", true)), HandoffProbeReplyDto::Refused("repo_not_allowed"));
  EXPECT_EQ(Probe(Request(sandbox_.root() / "gone", "work", true)), HandoffProbeReplyDto::Refused("repo_not_allowed"));
  HandoffProbeRequestDto other = Request(repo_, "work", true);
  other.repo_name = "gadgets";
  EXPECT_EQ(Probe(other), HandoffProbeReplyDto::Refused("repo_mismatch"));
  sandbox_.Git(repo_, {"remote", "remove", "origin"});
  EXPECT_EQ(Probe(Request(repo_, "work", true)), HandoffProbeReplyDto::Refused("repo_mismatch"));
}

TEST_F(HandoffProbeTest, ALocalProbeStartsFromTheLocalBranchOrNeedsOrigin) {
  const HandoffProbeReplyDto found = Probe(Request(repo_, "work", true));
  ASSERT_TRUE(found.start) << found.fetch_error.value_or("") << found.refusal.value_or("");
  EXPECT_EQ(found.start->start_sha, head_);
  EXPECT_EQ(found.start->source_session_id, "");
  EXPECT_EQ(found.start->branch, "work");
  EXPECT_EQ(found.refusal, std::nullopt);
  EXPECT_EQ(found.needs_origin, false);
  EXPECT_EQ(Probe(Request(repo_, "elsewhere", true)), HandoffProbeReplyDto::OriginNeeded());
  EXPECT_EQ(Probe(Request(repo_, "-bad", true)), HandoffProbeReplyDto::Refused("invalid_target"));
}

// An origin that accepts the fetch's connection and never answers.
TEST_F(HandoffProbeTest, AnOriginThatDoesNotAnswerTimesOutAfterFiftySeconds) {
  asio::ip::tcp::acceptor acceptor(io_, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket held(io_);
  acceptor.async_accept(held, [](const boost::system::error_code&) {});
  sandbox_.Git(repo_, {"remote", "set-url", "origin",
                       "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/acme/widgets.git"});
  const Clock::SteadyTime start = clock_.SteadyNow();
  EXPECT_EQ(Probe(Request(repo_, "work", false)), HandoffProbeReplyDto::OriginUnreadable("timed out waiting for origin"));
  EXPECT_GE(clock_.SteadyNow() - start, 50s);
  EXPECT_LT(clock_.SteadyNow() - start, 51s);
}

TEST_F(HandoffProbeTest, TheOutcomeQueryAnswersWhatIsStored) {
  EXPECT_EQ(probe_.Outcome("succ"), HandoffOutcomeReplyDto{});
  ASSERT_TRUE(outcomes_.Put("succ", HandoffOutcomeDto{.source_session_id = "src", .state = std::string("done"),
                                                      .items = std::vector<HandoffOutcomeItemDto>()}));
  EXPECT_EQ(probe_.Outcome("succ").outcome->state, "done");
}

}  // namespace
}  // namespace drav
