#pragma once

// Whether an unattended reviewer of a gated vendor may launch: the person
// has not switched the vendor's reviewers off, and the installed program is
// at least the version a person affirmed. Each vendor maps the six outcomes
// onto its own decision values.

#include <optional>
#include <string_view>

namespace drav {

enum class ReviewerGateOutcome {
  kAllowed = 0,
  kNoConsent,
  kVersionUnresolved,
  kNoRecordedMinimum,
  kBelowMinimum,
  // Exactly one of the two versions reads as a version.
  kIncomparable,
};

std::string_view ReviewerGateOutcomeName(ReviewerGateOutcome outcome);

// Blank versions count as absent; both are trimmed. Versions are compared
// as dotted numbers after leading "v"/"V" and anything from the first "-" or
// "+" are dropped; two texts that are not versions must be equal.
ReviewerGateOutcome DecideReviewerGate(bool consented, std::optional<std::string_view> installed_version,
                                       std::optional<std::string_view> affirmed_version);

template <class Decision>
struct ConsentAndMinimumGate {
  Decision allowed;
  Decision no_consent;
  Decision version_unresolved;
  Decision no_recorded_minimum;
  Decision below_minimum;
  Decision incomparable;

  Decision Decide(bool consented, std::optional<std::string_view> installed_version,
                  std::optional<std::string_view> affirmed_version) const {
    switch (DecideReviewerGate(consented, installed_version, affirmed_version)) {
      case ReviewerGateOutcome::kAllowed: return allowed;
      case ReviewerGateOutcome::kNoConsent: return no_consent;
      case ReviewerGateOutcome::kVersionUnresolved: return version_unresolved;
      case ReviewerGateOutcome::kNoRecordedMinimum: return no_recorded_minimum;
      case ReviewerGateOutcome::kBelowMinimum: return below_minimum;
      case ReviewerGateOutcome::kIncomparable: return incomparable;
    }
    __builtin_unreachable();
  }
};

}  // namespace drav
