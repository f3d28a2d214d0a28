#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/control/handoff_messages.h"
#include "core/json/json.h"

namespace drav {
namespace {

const std::string kSha40(40, 'a');
const std::string kSha64(64, '0');

HandoffLaunchStart Wire(std::string source, std::string checkout, std::string reason) {
  HandoffLaunchStart start;
  start.source_session_id = "s1";
  start.start_sha = kSha40;
  start.source = std::move(source);
  start.checkout = std::move(checkout);
  start.detach_reason = std::move(reason);
  start.branch = "feature";
  return start;
}

TEST(HandoffLaunchStartTest, ToStartReadsExactMemberNamesAndDefinedNumbers) {
  EXPECT_EQ(Wire("Branch", "FastForwardBranch", "None").ToStart(),
            (HandoffStart{HandoffSource::kBranch, HandoffCheckout::kFastForwardBranch, kSha40, "feature",
                          HandoffDetachReason::kNone, std::nullopt}));
  const auto numbered = Wire("1", "3", "ForkHead").ToStart();
  ASSERT_TRUE(numbered);
  EXPECT_EQ(numbered->source, HandoffSource::kForkPullRequest);
  EXPECT_EQ(numbered->checkout, HandoffCheckout::kDetached);

  struct Case {
    const char* source;
    const char* checkout;
    const char* reason;
  };
  for (const Case& c : {Case{"Branch", "detached", "None"}, Case{"Branch", "Sideways", "None"},
                        Case{"Branch", "7", "None"}, Case{"Branch", "Detached", ""}, Case{"", "Detached", "None"},
                        Case{"Branch", "-1", "None"}, Case{"Branch", " 3", "None"}}) {
    EXPECT_FALSE(Wire(c.source, c.checkout, c.reason).ToStart()) << c.source << "/" << c.checkout << "/" << c.reason;
  }
}

TEST(HandoffLaunchStartTest, ToStartRefusesAnythingButFullLowerCaseCommitIds) {
  HandoffLaunchStart start = Wire("Branch", "CreateBranch", "None");
  start.start_sha = kSha64;
  start.local_branch_sha = kSha40;
  EXPECT_TRUE(start.ToStart());
  for (const std::string& bad : {std::string("abc1234"), std::string(40, 'A'), "-" + std::string(39, 'a'),
                                 std::string(41, 'a'), std::string()}) {
    HandoffLaunchStart with_bad_start = start;
    with_bad_start.start_sha = bad;
    EXPECT_FALSE(with_bad_start.ToStart()) << bad;
    HandoffLaunchStart with_bad_local = start;
    with_bad_local.local_branch_sha = bad;
    EXPECT_FALSE(with_bad_local.ToStart()) << bad;
  }
}

TEST(HandoffLaunchStartTest, LaunchBlockReadsWithoutSessionCommits) {
  const auto launch = json::Read<HandoffLaunch>(
      R"({"start":{"source_session_id":"s","start_sha":"x","checkout":"Detached","source":"DefaultBranch",)"
      R"("detach_reason":"BranchAbsent"},"source":{"session_id":"s","pull_request_number":4}})");
  ASSERT_TRUE(launch) << launch.error().message;
  EXPECT_FALSE(launch->session_commits);
  EXPECT_EQ(launch->start.checkout, "Detached");
  EXPECT_EQ(launch->source.pull_request_number, 4);
  EXPECT_EQ((HandoffTarget{"b", std::nullopt, false}), (HandoffTarget{"b", std::nullopt, false}));
  EXPECT_NE((HandoffTarget{"b", std::nullopt, false}), (HandoffTarget{"b", 0, false}));
}

}  // namespace
}  // namespace drav
