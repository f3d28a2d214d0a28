#pragma once

// The launch parts of a terminal runtime factory for tests: a workspace
// that runs the launch where it is told and records the baselines it is
// asked to, no review plans, and account homes that set TEST_HOME.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/runtimes/pty_hosted_agent_runtime_factory.h"

namespace drav::testing_support {

// The launch runs in `worktree` (else the context's repository); an owned
// worktree is stamped `stamp` and its baselines are recorded.
class TestWorkspace final : public IPtyLaunchWorkspace {
 public:
  std::optional<std::string> WorktreePath(const RuntimeStartContext& context) const override {
    return worktree ? worktree : context.source_repo_path;
  }
  std::optional<std::map<std::string, std::string>> StampDaemonPaths(const std::string&) const override {
    return stamp;
  }
  void RecordDaemonBaseline(const std::string& path, const std::map<std::string, std::string>& noted) const override {
    baselines->push_back(path + "@" + noted.at(".mcp.json"));
  }
  std::optional<std::string> worktree;
  std::optional<std::map<std::string, std::string>> stamp;
  std::shared_ptr<std::vector<std::string>> baselines = std::make_shared<std::vector<std::string>>();
};

// Review launches get no plan; an account's home is set in TEST_HOME.
class TestReviews final : public IReviewLaunchPlanner {
 public:
  boost::asio::awaitable<Result<std::shared_ptr<const ReviewLaunchPlan>>> BuildAsync(
      std::string_view, const std::optional<std::string>&, const std::string&, const ReviewLaunchInfo&) override {
    co_return std::shared_ptr<const ReviewLaunchPlan>();
  }
};
class TestAccountHomes final : public IVendorAccountHomes {
 public:
  Result<std::optional<std::string>> Apply(EnvironmentMap& environment, std::string_view,
                                           const ResolvedAccount&) const override {
    environment["TEST_HOME"] = "account";
    return std::optional<std::string>();
  }
};

inline PtyLaunchParts TestParts(Shared<TestWorkspace> workspace = MakeShared<TestWorkspace>()) {
  return PtyLaunchParts{.reviews = MakeShared<TestReviews>(),
                        .workspace = workspace,
                        .account_homes = MakeShared<TestAccountHomes>(),
                        .person_text = MakeShared<PersonRowClassifier>()};
}

}  // namespace drav::testing_support
