/*
 * Covers the consent switches that gate unattended reviewers and the record of the version a user
 * affirmed. Switch texts are tested first, then their effect on the gates in DaemonConfig, and
 * last the version store on a real directory. Consent is given unless a value withholds it or
 * cannot be understood.
 */
#include "daemon/config/reviewer_consent.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "daemon/config/daemon_config.h"

namespace drav {
namespace {

TEST(ReviewerConsentTest, RecognisesSwitchValues) {
  // The first flag tells whether the value was understood, the second whether it consents. Unset
  // and blank values consent. Case, outer spaces and one matching pair of quotes are ignored, so
  // the quoted no with spaces inside still refuses. Unmatched quotes are not understood and give
  // no consent.
  const std::pair<std::optional<std::string_view>, ConsentValue> cases[] = {
      {std::nullopt, {true, true}}, {"", {true, true}},        {"  ", {true, true}},   {"''", {true, true}},
      {"0", {true, false}},         {"False", {true, false}},  {"'OFF'", {true, false}}, {"\" no \"", {true, false}},
      {" yes ", {true, true}},      {"ON", {true, true}},      {"1", {true, true}},    {"maybe", {false, false}},
      {"'off\"", {false, false}},   {"2", {false, false}},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(ReviewerConsent::Recognise(value), expected) << value.value_or("<unset>");
  }
  // A refusal is a value that was understood, so it brings no warning.
  EXPECT_EQ(ReviewerConsent::DescribeUnparseable("DRAV_PI_UNATTENDED_REVIEWER", "off"), std::nullopt);
  const auto warning = ReviewerConsent::DescribeUnparseable("DRAV_PI_UNATTENDED_REVIEWER", " maybe ");
  ASSERT_TRUE(warning.has_value());
  EXPECT_TRUE(warning->starts_with("DRAV_PI_UNATTENDED_REVIEWER is set to 'maybe', which is not recognised"));
}

TEST(ReviewerConsentTest, EveryGatedReviewerHasAGate) {
  DaemonConfig config;
  // The lookup answers off for whatever variable is asked, so every gate listed below must end up
  // false.
  ApplyReviewerConsent(
      config, [](std::string_view) -> std::optional<std::string> { return "off"; }, [](const std::string&) {});
  for (bool gate : {config.reviewers.kiro_reviewer_gate, config.reviewers.gemini_reviewer_gate, config.reviewers.antigravity_reviewer_gate,
                    config.reviewers.open_code_reviewer_gate, config.reviewers.pi_reviewer_gate, config.reviewers.grok_reviewer_gate,
                    config.reviewers.muse_reviewer_gate}) {
    EXPECT_FALSE(gate);
  }
  // ConsentApplier throws for the capitalised name, while Resolve finds the entry with it.
  EXPECT_THROW(ConsentApplier(config, "Kiro"), std::logic_error);
  EXPECT_EQ(GatedReviewers::Resolve("Kiro")->default_binary, "kiro-cli");
  EXPECT_EQ(GatedReviewers::Resolve("claude"), nullptr);
}

TEST(ReviewerConsentTest, AffirmedVersionIsReplacedWholeAndOwnerOnly) {
  const std::string state = ::testing::TempDir() + "drav-affirm/state/laptop";
  // A record left by an interrupted run would break the checks for a missing one.
  std::filesystem::remove_all(::testing::TempDir() + "drav-affirm");
  const ReviewerVersionStore store = ReviewerVersionStore::For(state, "pi");
  EXPECT_FALSE(ReviewerVersionStore::RecordExists(state, "pi"));
  EXPECT_EQ(store.Affirmed(), std::nullopt);

  ASSERT_TRUE(store.Affirm("  0.46.0\n"));
  EXPECT_TRUE(ReviewerVersionStore::RecordExists(state, "pi"));
  EXPECT_EQ(store.FilePath(), state + "/pi-reviewer-affirmed-version");
  std::ifstream in(store.FilePath(), std::ios::binary);
  // The file holds the bare version, without the spaces and newline that were passed in.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "0.46.0");
  struct stat facts {};
  ASSERT_EQ(::stat(store.FilePath().c_str(), &facts), 0);
  // The mask drops the file type bits and keeps the permissions: the owner alone may read and
  // write the record, and enter its directory.
  EXPECT_EQ(facts.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(state.c_str(), &facts), 0);
  EXPECT_EQ(facts.st_mode & 0777, 0700u);

  ASSERT_TRUE(store.Affirm("0.47.1"));
  EXPECT_EQ(store.Affirmed(), "0.47.1");
  // The second affirmation must leave one entry in the directory, the record itself.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(state), {}), 1) << "a temporary was left behind";
  std::filesystem::remove_all(::testing::TempDir() + "drav-affirm");
}

}  // namespace
}  // namespace drav
