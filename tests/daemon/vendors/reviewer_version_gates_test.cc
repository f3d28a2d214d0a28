/*
 * Covers the reviewer gates of the individual vendors, both the decision they reach and the text
 * that explains a refusal. ACP vendors are checked through one function that decides and words the
 * refusal in a single call. For the others, Decide yields a vendor-specific enum value and
 * DenialReason turns such a value into text, so the two halves are tested apart. The order of the
 * checks differs between vendors, and it determines which reason is reported when several apply.
 */
#include "daemon/vendors/reviewer_version_gates.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "daemon/vendors/antigravity/antigravity_reviewer_gate.h"
#include "daemon/vendors/gemini/gemini_reviewer_gate.h"
#include "daemon/vendors/grok/grok_reviewer_gate.h"
#include "daemon/vendors/kiro/kiro_reviewer_gate.h"
#include "daemon/vendors/muse/muse_reviewer_gate.h"
#include "daemon/vendors/opencode/opencode_reviewer_gate.h"
#include "daemon/vendors/pi/pi_reviewer_gate.h"

namespace drav {
namespace {

// Each gated vendor's refusal starts with its code; the versions are shown
// trimmed, or as "<none>"; an admitted reviewer and an ungated vendor have
// none.
TEST(ReviewerVersionGatesTest, EachAcpVendorsRefusalHasItsText) {
  struct Case {
    const char* vendor;
    bool consented;
    std::optional<std::string> installed;
    std::optional<std::string> affirmed;
    // Empty when the row expects the reviewer to be admitted or the vendor to have no gate.
    std::optional<std::string> starts_with;
  };
  // Kiro's v1.3.9 minimum is met by 1.4.0 because the leading v is dropped before comparing. A
  // blank installed version counts as unresolved, and an absent minimum has its own code. In the
  // last two rows neither side is a number: equal words pass, different words are reported as
  // below minimum and not as incomparable.
  const Case cases[] = {
      {"kiro", true, "1.4.0", "v1.3.9", std::nullopt},
      {"cursor", false, std::nullopt, std::nullopt, std::nullopt},
      {"kiro", false, "1.4.0", "1.4.0", "kiro_unattended_reviewer_disabled: this daemon has EXPLICITLY disabled Kiro"},
      {"opencode", false, "1", "1", "opencode_unattended_reviewer_disabled: "},
      {"grok", false, "1", "1", "grok_unattended_reviewer_disabled: this daemon has explicitly disabled Grok"},
      {"gemini", false, "1", "1", "gemini_unattended_reviewer_disabled: "},
      {"gemini", true, "  ", "1.0", "gemini_reviewer_version_unresolved: the installed gemini version could not be"},
      {"grok", true, "0.9", std::nullopt, "grok_reviewer_version_no_minimum: this daemon has no recorded minimum grok"},
      {"opencode", true, "1.2.3", "1.5",
       "opencode_reviewer_version_below_minimum: opencode 1.2.3 is installed but "
       "this daemon's recorded minimum is 1.5. The reviewer's containment depends"},
      {"kiro", true, " 1.4 ", "1.4.0",
       "kiro_reviewer_version_below_minimum: kiro-cli 1.4 is installed but this "
       "daemon's recorded minimum is 1.4.0. The reviewer's containment depends on"},
      {"opencode", true, "1.2.3", "latest",
       "opencode_reviewer_version_incomparable: opencode 1.2.3 and this "
       "daemon's recorded minimum latest cannot be ordered as version numbers"},
      {"opencode", true, "nightly", "nightly", std::nullopt},
      {"opencode", true, "nightly", "weekly", "opencode_reviewer_version_below_minimum: opencode nightly is"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.vendor) + " " + c.installed.value_or("-") + " / " + c.affirmed.value_or("-"));
    const std::optional<std::string> refusal = AcpGatedReviewerRefusal(c.vendor, c.consented, c.installed, c.affirmed);
    // Presence is asserted first because the opening is dereferenced next; a failure here stops
    // the remaining rows too.
    ASSERT_EQ(refusal.has_value(), c.starts_with.has_value()) << refusal.value_or("");
    if (refusal) EXPECT_TRUE(refusal->starts_with(*c.starts_with)) << *refusal;
  }
}

TEST(ReviewerVersionGatesTest, WholeTextsSpliceTheVersionsIn) {
  // The installed version, abc, is the side that is not a number here; in the Gemini text below it
  // is the minimum, latest. Both orders lead to the incomparable code.
  EXPECT_EQ(AcpGatedReviewerRefusal("grok", true, "abc", "1.0"),
            "grok_reviewer_version_incomparable: grok abc and this daemon's recorded minimum 1.0 cannot be ordered. "
            "Record the installed build with `drav daemon reviewer affirm --vendor grok`.");
  EXPECT_EQ(AcpGatedReviewerRefusal("gemini", true, "2.0", "latest"),
            "gemini_reviewer_version_incomparable: gemini 2.0 and this daemon's recorded minimum latest cannot be "
            "ordered as version numbers, so neither can be said to be newer. Record the installed build as the "
            "minimum with `drav daemon reviewer affirm --vendor gemini`.");
  EXPECT_EQ(AcpGatedReviewerRefusal("grok", true, "0.8", "0.9"),
            "grok_reviewer_version_below_minimum: grok 0.8 is installed but this daemon's recorded minimum is 0.9. "
            "The reviewer depends on the build asking before an edit or command, so an older build is refused. "
            "Upgrade grok, or lower the minimum with `drav daemon reviewer affirm --vendor grok`.");
}

// The floor comes before the affirmed minimum; consent before the platform.
TEST(ReviewerVersionGatesTest, PiAndMuseDecideConsentPlatformFloorThenMinimum) {
  using D = PiReviewerDecision;
  struct Case {
    bool platform;
    bool consent;
    std::optional<std::string> installed;
    std::optional<std::string> minimum;
    D pi;
  };
  // Pi's floor is 0.85.1, inclusive. Installed 0.85.0 is refused for the floor even though it
  // exceeds a minimum of 0.1, and also when no minimum exists. Equal words do not help here:
  // nightly against nightly is incomparable, since nightly cannot be ordered against the floor.
  // Once the floor is met, 0.85.1 against 0.86.0 falls to the minimum check. V0.90.0-beta is
  // compared as 0.90.0 and so meets that minimum.
  const std::vector<Case> cases = {
      {false, false, "0.90.0", "0.90.0", D::kDisabled},
      {false, true, "0.90.0", "0.90.0", D::kUnsupportedPlatform},
      {true, true, std::nullopt, std::nullopt, D::kVersionUnresolved},
      {true, true, " ", "0.1", D::kVersionUnresolved},
      {true, true, "0.85.0", "0.1", D::kBelowVerifiedFloor},
      {true, true, "0.85.0", std::nullopt, D::kBelowVerifiedFloor},
      {true, true, "nightly", "nightly", D::kVersionIncomparable},
      {true, true, "0.85.1", std::nullopt, D::kVersionNoMinimum},
      {true, true, "0.85.1", "0.86.0", D::kVersionBelowMinimum},
      {true, true, "0.85.1", "latest", D::kVersionIncomparable},
      {true, true, "V0.90.0-beta", "0.90.0", D::kAllowed},
      {true, true, "0.85.1", "0.85.1", D::kAllowed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.installed.value_or("-") + " / " + c.minimum.value_or("-"));
    // The views refer to the strings of the current row, which stay alive for the call.
    const std::optional<std::string_view> installed = c.installed;
    const std::optional<std::string_view> minimum = c.minimum;
    EXPECT_EQ(PiReviewerCapability::Decide(c.platform, c.consent, installed, minimum), c.pi);
  }
  using M = MuseReviewerDecision;
  // With both consent and platform failing, the disabled decision wins; restoring consent exposes
  // the platform refusal.
  EXPECT_EQ(MuseReviewerCapability::Decide(false, false, "1.5", "1.5"), M::kDisabled);
  EXPECT_EQ(MuseReviewerCapability::Decide(false, true, "1.5", "1.5"), M::kUnsupportedPlatform);
  // Muse's floor is 1.4.7. Both 1.4.6 and the shorter 1.4 lie below it, although each is above the
  // recorded minimum of 1.0.
  EXPECT_EQ(MuseReviewerCapability::Decide(true, true, "1.4.6", "1.0"), M::kBelowVerifiedFloor);
  EXPECT_EQ(MuseReviewerCapability::Decide(true, true, "1.4", "1.0"), M::kBelowVerifiedFloor);
  // Exactly 1.4.7 clears the floor, so the decision moves on to the missing minimum.
  EXPECT_EQ(MuseReviewerCapability::Decide(true, true, "1.4.7", std::nullopt), M::kVersionNoMinimum);
  EXPECT_EQ(MuseReviewerCapability::Decide(true, true, "1.4.7", "1.5.0"), M::kVersionBelowMinimum);
  EXPECT_EQ(MuseReviewerCapability::Decide(true, true, "v1.5.0", "1.4.9"), M::kAllowed);
}

// OpenCode and Kiro test the platform first; Grok, Gemini and Antigravity
// have no platform test.
TEST(ReviewerVersionGatesTest, UnflooredVendorsDecideInTheirOwnOrder) {
  using O = OpenCodeReviewerDecision;
  using K = KiroReviewerDecision;
  // With neither platform nor consent, the platform is reported, the reverse of Pi and Muse.
  EXPECT_EQ(OpenCodeReviewerCapability::Decide(false, false, "1", "1"), O::kUnsupportedPlatform);
  EXPECT_EQ(OpenCodeReviewerCapability::Decide(true, false, "1", "1"), O::kDisabled);
  EXPECT_EQ(OpenCodeReviewerCapability::Decide(true, true, "1.2.3", "latest"), O::kVersionIncomparable);
  // Without a verified floor there is no second number to compare with, so matching words are
  // allowed here where Pi refuses them.
  EXPECT_EQ(OpenCodeReviewerCapability::Decide(true, true, "nightly", "nightly"), O::kAllowed);
  EXPECT_EQ(OpenCodeReviewerCapability::Decide(true, true, "nightly", "weekly"), O::kVersionBelowMinimum);
  EXPECT_EQ(KiroReviewerCapability::Decide(false, false, "1", "1"), K::kUnsupportedPlatform);
  EXPECT_EQ(KiroReviewerCapability::Decide(true, true, "1.0", std::nullopt), K::kVersionNoMinimum);
  // When the installed version is empty and the minimum is absent too, the unresolved version is
  // the one reported.
  EXPECT_EQ(KiroReviewerCapability::Decide(true, true, "", std::nullopt), K::kVersionUnresolved);
  // Grok, Gemini and Antigravity hand out a gate object whose Decide takes consent and the two
  // versions, with no platform argument.
  EXPECT_EQ(GrokReviewerCapability::Gate().Decide(false, "1", "1"), GrokReviewerDecision::kDisabled);
  EXPECT_EQ(GrokReviewerCapability::Gate().Decide(true, std::nullopt, "1.0"), GrokReviewerDecision::kVersionUnresolved);
  EXPECT_EQ(GeminiReviewerCapability::Gate().Decide(true, "1.0", std::nullopt),
            GeminiReviewerDecision::kVersionNoMinimum);
  EXPECT_EQ(AntigravityReviewerCapability::Gate().Decide(true, "1.0", "2.0"),
            AntigravityReviewerDecision::kVersionBelowMinimum);
  EXPECT_EQ(AntigravityReviewerCapability::Gate().Decide(true, "2.0", "x"),
            AntigravityReviewerDecision::kVersionIncomparable);
  EXPECT_EQ(AntigravityReviewerCapability::Gate().Decide(true, "2.0", "2.0"), AntigravityReviewerDecision::kAllowed);
}

// Compares complete messages, since they tell an operator which variable to set or which command
// to run. DenialReason trusts the decision it is given and does not recheck the versions: the
// first call passes equal versions with a disabled decision.
TEST(ReviewerVersionGatesTest, FlooredTextsNameTheProgramItsPathAndVariable) {
  using M = MuseReviewerDecision;
  EXPECT_EQ(MuseReviewerCapability::DenialReason(M::kDisabled, "1", "1", "/bin/muse"),
            "muse_reviewer_disabled: this daemon has explicitly disabled unattended Muse Code reviews. Unset "
            "DRAV_MUSE_UNATTENDED_REVIEWER in the daemon's environment (not on the server) to restore the default, "
            "which is enabled \xE2\x80\x94 or set it to 1.");
  // The path passed as the last argument appears in this text, while the suggested command still
  // uses the plain program name.
  EXPECT_EQ(MuseReviewerCapability::DenialReason(M::kVersionUnresolved, std::nullopt, std::nullopt, "/opt/muse"),
            "muse_reviewer_version_unresolved: the version of '/opt/muse' could not be determined. Check that `muse "
            "--version` succeeds, and set DRAV_MUSE_PATH if it lives elsewhere. A build that cannot be identified is "
            "refused rather than assumed compatible.");
  // The installed version is trimmed before it is spliced in, and 1.4.7 is the floor itself, not a
  // recorded minimum.
  EXPECT_EQ(MuseReviewerCapability::DenialReason(M::kBelowVerifiedFloor, " 1.4.6 ", std::nullopt, "muse"),
            "muse_reviewer_below_verified_floor: muse 1.4.6 is older than 1.4.7, the oldest build the reviewer's "
            "posture was measured on. Upgrade muse. Any newer build is accepted.");
  EXPECT_EQ(MuseReviewerCapability::DenialReason(M::kVersionNoMinimum, "1.5", "  ", "muse"),
            "muse_reviewer_version_no_minimum: this daemon has no recorded minimum muse version. A daemon records one "
            "at startup when muse resolves, so the usual cause is a daemon that started before muse was installed "
            "\xE2\x80\x94 restart it, or run `drav daemon reviewer affirm --vendor muse`.");
  EXPECT_EQ(MuseReviewerCapability::DenialReason(M::kVersionBelowMinimum, "1.5", "1.6", "muse"),
            "muse_reviewer_version_below_minimum: muse 1.5 is installed but this daemon's recorded minimum is 1.6. "
            "Upgrade muse, or deliberately lower the minimum to the installed build with `drav daemon reviewer affirm "
            "--vendor muse`.");
  EXPECT_EQ(PiReviewerCapability::DenialReason(PiReviewerDecision::kVersionIncomparable, "nightly", " ", "pi"),
            "pi_reviewer_version_incomparable: pi nightly cannot be ordered against 0.85.1 or this daemon's recorded "
            "minimum <none> as version numbers.");
  EXPECT_EQ(PiReviewerCapability::DenialReason(PiReviewerDecision::kBelowVerifiedFloor, "0.85.0", "1", "pi"),
            "pi_reviewer_below_verified_floor: pi 0.85.0 is older than 0.85.1, the oldest build the reviewer's "
            "containment flags were measured on. Upgrade pi. Any newer build is accepted.");
  EXPECT_EQ(PiReviewerCapability::DenialReason(PiReviewerDecision::kUnsupportedPlatform, "1", "1", "pi"),
            "pi_reviewer_unsupported_platform: the per-launch directory holds the reviewer's transcript and cannot be "
            "created owner-only on Windows.");
  // The empty installed version is not shown; the message identifies the program by its path
  // instead.
  EXPECT_EQ(AntigravityReviewerCapability::DenialReason(AntigravityReviewerDecision::kVersionUnresolved, "", "1",
                                                        "/usr/bin/agy"),
            "antigravity_reviewer_version_unresolved: the version of '/usr/bin/agy' could not be determined, so it "
            "cannot be compared against this daemon's recorded minimum. Check that the Antigravity CLI is installed "
            "(the `agy` binary \xE2\x80\x94 the IDE alone is not enough), that `agy --version` succeeds, and set "
            "DRAV_ANTIGRAVITY_PATH if it lives elsewhere. A build we cannot identify is refused rather than assumed "
            "compatible.");
  EXPECT_EQ(
      AntigravityReviewerCapability::DenialReason(AntigravityReviewerDecision::kVersionIncomparable, "1.0", "x", "agy"),
      "antigravity_reviewer_version_incomparable: agy 1.0 and this daemon's recorded minimum x cannot be "
      "ordered as version numbers, so neither can be said to be newer. Record the installed build as the "
      "minimum with `drav daemon reviewer affirm --vendor antigravity`.");
  // Just the opening is checked for Kiro, so the remainder of its message is not pinned here.
  EXPECT_TRUE(KiroReviewerCapability::DenialReason(KiroReviewerDecision::kUnsupportedPlatform, "1", "1")
                  .starts_with("kiro_reviewer_unsupported_platform: the Kiro unattended reviewer is POSIX-only."));
}

TEST(ReviewerVersionGatesTest, AllowedHasNoReason) {
  // An allowed decision has no entry to explain it, so asking for one throws std::out_of_range.
  // Callers must therefore rule out kAllowed before calling DenialReason.
  EXPECT_THROW(PiReviewerCapability::DenialReason(PiReviewerDecision::kAllowed, "1", "1", "pi"), std::out_of_range);
  EXPECT_THROW(GrokReviewerCapability::DenialReason(GrokReviewerDecision::kAllowed, "1", "1"), std::out_of_range);
  try {
    OpenCodeReviewerCapability::DenialReason(OpenCodeReviewerDecision::kAllowed, "1", "1");
    // Reached only if the call returned normally, which would otherwise let the test pass without
    // checking the message.
    ADD_FAILURE();
  } catch (const std::out_of_range& error) {
    // The prefix comparison leaves room for further text after the sentence in what().
    EXPECT_TRUE(std::string(error.what()).starts_with("Allowed is not a denial and has no reason."));
  }
}

}  // namespace
}  // namespace drav
