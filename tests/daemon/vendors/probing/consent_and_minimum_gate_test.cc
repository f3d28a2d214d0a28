/*
 * Checks how consent, an installed version and a recorded minimum combine into a gate outcome. The
 * first test calls the shared decision function directly over a table. The second goes through a
 * gate object that answers with a value of the caller's choosing for the outcome reached.
 */
#include "daemon/vendors/probing/consent_and_minimum_gate.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace drav {
namespace {

TEST(ConsentAndMinimumGateTest, OutcomesOfConsentAndVersions) {
  using O = ReviewerGateOutcome;
  struct Case {
    bool consented;
    std::optional<std::string> installed;
    std::optional<std::string> affirmed;
    O expected;
  };
  // Two different non-numbers such as nightly and Nightly give kBelowMinimum, while a number
  // against a non-number gives kIncomparable. Identical text passes without being a number.
  const std::vector<Case> cases = {
      {false, "1.4.0", "1.3.9", O::kNoConsent},
      {false, std::nullopt, std::nullopt, O::kNoConsent},
      {true, "1.4.0", "v1.3.9", O::kAllowed},
      {true, "1.4.0", "1.4.0", O::kAllowed},
      {true, "1.4.0", "1.5", O::kBelowMinimum},
      {true, " 2.0.0-beta.1 ", "Vv2.0.0+build", O::kAllowed},
      {true, "nightly", "nightly", O::kAllowed},
      {true, "nightly", "Nightly", O::kBelowMinimum},
      {true, "nightly", "1.0", O::kIncomparable},
      {true, "1.0", "nightly", O::kIncomparable},
      {true, "  ", "1.0", O::kVersionUnresolved},
      {true, std::nullopt, "1.0", O::kVersionUnresolved},
      {true, "1.0", std::nullopt, O::kNoRecordedMinimum},
      {true, "1.0", "", O::kNoRecordedMinimum},
  };
  for (const Case& c : cases) {
    // These views point into the table's strings, which outlive the call.
    std::optional<std::string_view> installed = c.installed;
    std::optional<std::string_view> affirmed = c.affirmed;
    EXPECT_EQ(DecideReviewerGate(c.consented, installed, affirmed), c.expected)
        << c.consented << " " << c.installed.value_or("(none)") << " / " << c.affirmed.value_or("(none)");
  }
}

TEST(ConsentAndMinimumGateTest, EachOutcomeHasItsOwnDecision) {
  // The values are positional: second is refused consent, fifth below minimum, sixth incomparable.
  const ConsentAndMinimumGate<std::string> gate{"ok", "off", "unknown", "unrecorded", "old", "mixed"};
  EXPECT_EQ(gate.Decide(false, "1.0", "1.0"), "off");
  EXPECT_EQ(gate.Decide(true, "1.0", "2.0"), "old");
  EXPECT_EQ(gate.Decide(true, "x", "2.0"), "mixed");
}

}  // namespace
}  // namespace drav
