/*
 * Builds launch plans for a review of one pull request and checks the filled prompt, the server's
 * command line and the config file. The file is written for the vendor "claude" alone among those
 * tried here; its path comes back in the plan, and the tests read it from disk and then delete it.
 */
#include "core/mcp/review_launch_builder.h"
#include "tests/support/runtime_test_files.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace drav {
namespace {

using testing_support::ReadText;

TEST(ReviewLaunchBuilderTest, FillsThePromptAndTheServerAndWritesClaudeCodesFile) {
  Result<ReviewLaunchPlan> plan = ReviewLaunchBuilder::Build("claude", "/opt/drav/bin/drav", "", "acme", "widgets", 42);
  ASSERT_TRUE(plan) << plan.error().message;
  EXPECT_NE(plan->system_prompt.find("acme/widgets#42"), std::string::npos);
  // A placeholder left in the prompt would reach the model as literal text, so none may survive
  // the filling.
  for (const char* placeholder : {"{prNumber}", "{owner}", "{repo}"}) {
    EXPECT_EQ(plan->system_prompt.find(placeholder), std::string::npos) << placeholder;
  }
  EXPECT_EQ(plan->mcp.command, "/opt/drav/bin/drav");
  EXPECT_EQ(plan->mcp.args,
            (std::vector<std::string>{"mcp", "review", "--owner", "acme", "--repo", "widgets", "--pr", "42"}));
  // Present even without a server URL.
  EXPECT_EQ(plan->mcp.env, (std::vector<std::pair<std::string, std::string>>{{"DRAV_URL", ""}}));

  ASSERT_TRUE(plan->mcp_config_path);
  const std::string& path = *plan->mcp_config_path;
  const std::string name = std::filesystem::path(path).filename().string();
  // The length is 12 for "drav-review-", 32 for the part that varies and 5 for ".json", 49 in all.
  EXPECT_TRUE(name.starts_with("drav-review-") && name.ends_with(".json") && name.size() == 12 + 32 + 5) << name;
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // The mask keeps the setuid, setgid and sticky bits as well as the permissions, so the mode must
  // be exactly read and write for the owner.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  // Parsing and serializing again removes differences in whitespace, so the comparison covers
  // content and key order only.
  EXPECT_EQ(boost::json::serialize(boost::json::parse(ReadText(path))),
            R"({"mcpServers":{"drav-review":{"command":"/opt/drav/bin/drav",)"
            R"("args":["mcp","review","--owner","acme","--repo","widgets","--pr","42"],"env":{"DRAV_URL":""}}}})");

  // Two launches at once get two files.
  Result<ReviewLaunchPlan> second = ReviewLaunchBuilder::Build("claude", "drav", "https://x", "acme", "widgets", 42);
  ASSERT_TRUE(second && second->mcp_config_path);
  EXPECT_NE(*second->mcp_config_path, path);
  // Building a plan leaves the file on disk, so the test removes both.
  std::filesystem::remove(path);
  std::filesystem::remove(*second->mcp_config_path);
}

TEST(ReviewLaunchBuilderTest, OtherVendorsGetNoFile) {
  // "Claude" is here because the vendor is matched with its case: the capital letter makes it
  // another vendor, which still gets a prompt but no file.
  for (const char* vendor : {"codex", "Claude"}) {
    Result<ReviewLaunchPlan> plan = ReviewLaunchBuilder::Build(vendor, "drav", "https://x", "acme", "widgets", 7);
    ASSERT_TRUE(plan) << vendor;
    EXPECT_FALSE(plan->mcp_config_path) << vendor;
    EXPECT_NE(plan->system_prompt.find("acme/widgets#7"), std::string::npos);
  }
}

}  // namespace
}  // namespace drav
