/*
 * Checks the refusal text a gated vendor's reviewer gets for a given consent, installed version
 * and recorded minimum. GatedReviewerRefusal both decides and words the refusal, so a row covers
 * the outcome and its message together. The table compares openings, which carry the code and the
 * spliced versions; the second test compares complete messages where the wording differs between
 * vendors.
 */
#include "daemon/vendors/probing/reviewer_refusals.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace drav {
namespace {

// Each gated vendor's refusal starts with its code; the versions are shown
// trimmed, or as "<none>"; an admitted reviewer and an ungated vendor have
// none.
TEST(ReviewerRefusalsTest, EachOutcomeHasItsVendorsText) {
  struct Case {
    const char* vendor;
    bool consented;
    std::optional<std::string> installed;
    std::optional<std::string> affirmed;
    // Without a value, the row expects no refusal at all.
    std::optional<std::string> starts_with;
  };
  // Cursor is not gated, so even refused consent yields no refusal. For Kiro, " 1.4 " is trimmed
  // to 1.4 and still falls below 1.4.0, because a missing component ranks lower than a present
  // zero. OpenCode's nightly passes against the same word but is below minimum against weekly, and
  // 1.2.3 against latest is incomparable because only one side is a number.
  const Case cases[] = {
      {"kiro", true, "1.4.0", "v1.3.9", std::nullopt},
      {"cursor", false, std::nullopt, std::nullopt, std::nullopt},
      {"kiro", false, "1.4.0", "1.4.0", "kiro_unattended_reviewer_disabled: this daemon has EXPLICITLY disabled Kiro"},
      {"opencode", false, "1", "1", "opencode_unattended_reviewer_disabled: "},
      {"grok", false, "1", "1", "grok_unattended_reviewer_disabled: this daemon has explicitly disabled Grok"},
      {"gemini", false, "1", "1", "gemini_unattended_reviewer_disabled: "},
      {"gemini", true, "  ", "1.0", "gemini_reviewer_version_unresolved: the installed gemini version could not be"},
      {"grok", true, "0.9", std::nullopt, "grok_reviewer_version_no_minimum: this daemon has no recorded minimum grok"},
      {"opencode", true, "1.2.3", "1.5", "opencode_reviewer_version_below_minimum: opencode 1.2.3 is installed but "
                                         "this daemon's recorded minimum is 1.5. The reviewer's containment depends"},
      {"kiro", true, " 1.4 ", "1.4.0", "kiro_reviewer_version_below_minimum: kiro-cli 1.4 is installed but this "
                                       "daemon's recorded minimum is 1.4.0. The reviewer's containment depends on"},
      {"opencode", true, "1.2.3", "latest", "opencode_reviewer_version_incomparable: opencode 1.2.3 and this "
                                            "daemon's recorded minimum latest cannot be ordered as version numbers"},
      {"opencode", true, "nightly", "nightly", std::nullopt},
      {"opencode", true, "nightly", "weekly", "opencode_reviewer_version_below_minimum: opencode nightly is"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.vendor) + " " + c.installed.value_or("-") + " / " + c.affirmed.value_or("-"));
    const std::optional<std::string> refusal = GatedReviewerRefusal(c.vendor, c.consented, c.installed, c.affirmed);
    // A mismatch ends the whole test here, which keeps the dereference of the expected opening
    // below from touching an empty optional.
    ASSERT_EQ(refusal.has_value(), c.starts_with.has_value()) << refusal.value_or("");
    if (refusal) EXPECT_TRUE(refusal->starts_with(*c.starts_with)) << *refusal;
  }
}

TEST(ReviewerRefusalsTest, WholeTextsSpliceTheVersionsIn) {
  // Grok's incomparable text is shorter than Gemini's: it leaves out the explanation that neither
  // version can be said to be newer.
  EXPECT_EQ(GatedReviewerRefusal("grok", true, "abc", "1.0"),
            "grok_reviewer_version_incomparable: grok abc and this daemon's recorded minimum 1.0 cannot be ordered. "
            "Record the installed build with `drav daemon reviewer affirm --vendor grok`.");
  EXPECT_EQ(GatedReviewerRefusal("gemini", true, "2.0", "latest"),
            "gemini_reviewer_version_incomparable: gemini 2.0 and this daemon's recorded minimum latest cannot be "
            "ordered as version numbers, so neither can be said to be newer. Record the installed build as the "
            "minimum with `drav daemon reviewer affirm --vendor gemini`.");
  // The numbers are ordered by component, 0.8 before 0.9, and the message names the installed
  // version first and the minimum second.
  EXPECT_EQ(GatedReviewerRefusal("grok", true, "0.8", "0.9"),
            "grok_reviewer_version_below_minimum: grok 0.8 is installed but this daemon's recorded minimum is 0.9. "
            "The reviewer depends on the build asking before an edit or command, so an older build is refused. "
            "Upgrade grok, or lower the minimum with `drav daemon reviewer affirm --vendor grok`.");
}

}  // namespace
}  // namespace drav
