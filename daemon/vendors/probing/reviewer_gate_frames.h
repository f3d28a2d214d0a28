#pragma once

// What every gated reviewer's check shares: the versions it reads, the
// orders in which it decides, the refusals each order's decision values
// map onto, the frames of the refusal texts, and the three gates those
// make. Each vendor's own gate, in its folder, is the words of its texts
// given to one of the three.
//
// A version is none, or the text the program printed for `--version`; the
// minimum is the version a person affirmed. Blank texts count as none and
// are shown as "<none>".

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "daemon/vendors/probing/consent_and_minimum_gate.h"

namespace drav {

class IAcpProgramLookup;

using ReviewerVersion = std::optional<std::string_view>;

// What a gated reviewer's check reads once consent is given and the program
// resolves: the build installed now, as the program prints it, and the
// minimum a person affirmed for the vendor.
struct ReviewerVersionsRead {
  std::optional<std::string> installed;
  std::optional<std::string> minimum;

  // The program printed no build.
  bool ProbeFailed() const { return !installed || installed->empty(); }
  ReviewerVersion Installed() const { return installed ? ReviewerVersion(*installed) : std::nullopt; }
  ReviewerVersion Minimum() const { return minimum ? ReviewerVersion(*minimum) : std::nullopt; }

  // Asks `program` for its version (which may take seconds: never on the
  // loop) and reads the vendor's affirmed minimum under `state_directory`.
  static ReviewerVersionsRead Of(const IAcpProgramLookup& programs, const std::string& program,
                                 const std::string& state_directory, std::string_view vendor);
};

// The refusals every gate shares; each vendor's decision values map onto
// these.
enum class ReviewerDenial {
  kDisabled,
  kUnsupportedPlatform,
  kVersionUnresolved,
  kBelowVerifiedFloor,
  kVersionNoMinimum,
  kVersionBelowMinimum,
  kVersionIncomparable,
};

// The decision values of the three orders a gate decides in (below), which
// each vendor's gate names as its own.
//
// Those of DecideReviewerWithFloor.
enum class FlooredReviewerDecision {
  kAllowed = 0,
  kDisabled,
  kUnsupportedPlatform,
  kVersionUnresolved,
  kBelowVerifiedFloor,
  kVersionNoMinimum,
  kVersionBelowMinimum,
  kVersionIncomparable,
};

// Those of DecideReviewerPlatformFirst.
enum class PlatformFirstReviewerDecision {
  kAllowed = 0,
  kUnsupportedPlatform,
  kDisabled,
  kVersionUnresolved,
  kVersionNoMinimum,
  kVersionBelowMinimum,
  kVersionIncomparable,
};

// Those of kPlainReviewerGate.
enum class PlainReviewerDecision {
  kAllowed = 0,
  kDisabled,
  kVersionUnresolved,
  kVersionNoMinimum,
  kVersionBelowMinimum,
  kVersionIncomparable,
};

// A gate's DenialReason throws this for Allowed, which is not a refusal.
[[noreturn]] void ThrowAllowedHasNoReason();

// The last step of every decision: the installed build against the
// affirmed minimum.
template <class Decision>
Decision AgainstReviewerMinimum(ReviewerVersion installed, ReviewerVersion minimum) {
  switch (DecideReviewerGate(true, installed, minimum)) {
    case ReviewerGateOutcome::kAllowed:
      return Decision::kAllowed;
    case ReviewerGateOutcome::kNoConsent:
      return Decision::kDisabled;
    case ReviewerGateOutcome::kVersionUnresolved:
      return Decision::kVersionUnresolved;
    case ReviewerGateOutcome::kNoRecordedMinimum:
      return Decision::kVersionNoMinimum;
    case ReviewerGateOutcome::kBelowMinimum:
      return Decision::kVersionBelowMinimum;
    case ReviewerGateOutcome::kIncomparable:
      return Decision::kVersionIncomparable;
  }
  return Decision::kVersionIncomparable;
}

// Consent, then the platform, then the installed build against the oldest
// build the containment was measured on, then against the minimum.
template <class Decision>
Decision DecideReviewerWithFloor(std::string_view floor, bool platform_supported, bool consent,
                                 ReviewerVersion installed, ReviewerVersion minimum) {
  if (!consent) return Decision::kDisabled;
  if (!platform_supported) return Decision::kUnsupportedPlatform;
  switch (DecideReviewerGate(true, installed, floor)) {
    case ReviewerGateOutcome::kVersionUnresolved:
      return Decision::kVersionUnresolved;
    case ReviewerGateOutcome::kBelowMinimum:
      return Decision::kBelowVerifiedFloor;
    case ReviewerGateOutcome::kAllowed:
      return AgainstReviewerMinimum<Decision>(installed, minimum);
    default:
      return Decision::kVersionIncomparable;
  }
}

// The platform, then consent, then the installed build against the minimum.
template <class Decision>
Decision DecideReviewerPlatformFirst(bool platform_supported, bool consent, ReviewerVersion installed,
                                     ReviewerVersion minimum) {
  if (!platform_supported) return Decision::kUnsupportedPlatform;
  if (!consent) return Decision::kDisabled;
  return AgainstReviewerMinimum<Decision>(installed, minimum);
}

// Consent, then the installed build against the minimum.
template <class Decision>
constexpr ConsentAndMinimumGate<Decision> kPlainReviewerGate{Decision::kAllowed,
                                                             Decision::kDisabled,
                                                             Decision::kVersionUnresolved,
                                                             Decision::kVersionNoMinimum,
                                                             Decision::kVersionBelowMinimum,
                                                             Decision::kVersionIncomparable};

template <class Decision>
ReviewerDenial ReviewerDenialOf(Decision decision) {
  switch (decision) {
    case Decision::kAllowed:
      ThrowAllowedHasNoReason();
    case Decision::kDisabled:
      return ReviewerDenial::kDisabled;
    case Decision::kVersionUnresolved:
      return ReviewerDenial::kVersionUnresolved;
    case Decision::kVersionNoMinimum:
      return ReviewerDenial::kVersionNoMinimum;
    case Decision::kVersionBelowMinimum:
      return ReviewerDenial::kVersionBelowMinimum;
    case Decision::kVersionIncomparable:
      return ReviewerDenial::kVersionIncomparable;
    default:
      break;
  }
  if constexpr (requires { Decision::kUnsupportedPlatform; }) {
    if (decision == Decision::kUnsupportedPlatform) return ReviewerDenial::kUnsupportedPlatform;
  }
  if constexpr (requires { Decision::kBelowVerifiedFloor; }) {
    if (decision == Decision::kBelowVerifiedFloor) return ReviewerDenial::kBelowVerifiedFloor;
  }
  throw std::out_of_range("decision");
}

// The words of a gate that holds its builds to a verified floor, whose
// program is also its code and the affirm command's vendor.
struct FlooredReviewerTexts {
  std::string_view program;
  std::string_view product;
  std::string_view floor;
  // "the oldest build the <measured> measured on"
  std::string_view measured;
  std::string_view unsupported_platform;
};

// `path` is the program the version was asked of.
std::string FlooredReviewerDenial(const FlooredReviewerTexts& t, ReviewerDenial denial, ReviewerVersion installed,
                                  ReviewerVersion minimum, std::string_view path);

// The words of a gate without a floor, whose texts share their frames:
// "<code>_reviewer_version_below_minimum: <program> <installed> is
// installed but this daemon's recorded minimum is <minimum><below_suffix>"
// and "<code>_reviewer_version_incomparable: <program> <installed> and this
// daemon's recorded minimum <minimum><incomparable_suffix>" (an empty
// suffix gives the short text).
struct UnflooredReviewerTexts {
  std::string_view code;
  std::string_view program;
  std::string_view unsupported_platform;
  std::string_view disabled;
  // One that names the program's path and variable: "<before
  // path>'<path>'<after path><variable><after variable>".
  std::string_view version_unresolved;
  std::string_view version_unresolved_after_path;
  std::string_view version_unresolved_after_variable;
  std::string_view version_no_minimum;
  std::string_view below_suffix;
  std::string_view incomparable_suffix;
};

std::string UnflooredReviewerDenial(const UnflooredReviewerTexts& t, ReviewerDenial denial, ReviewerVersion installed,
                                    ReviewerVersion minimum, std::string_view path = {});

// A vendor's gate is one of these three, given the words of its texts.
// DenialReason throws std::out_of_range for Allowed, which is not a refusal.
template <const FlooredReviewerTexts& kTexts>
struct FlooredReviewerGate {
  static constexpr std::string_view kVerifiedFloor = kTexts.floor;
  static FlooredReviewerDecision Decide(bool platform_supported, bool consent, ReviewerVersion installed,
                                        ReviewerVersion minimum) {
    return DecideReviewerWithFloor<FlooredReviewerDecision>(kTexts.floor, platform_supported, consent, installed,
                                                            minimum);
  }
  // `path` is the program the version was asked of.
  static std::string DenialReason(FlooredReviewerDecision decision, ReviewerVersion installed, ReviewerVersion minimum,
                                  std::string_view path) {
    return FlooredReviewerDenial(kTexts, ReviewerDenialOf(decision), installed, minimum, path);
  }
};

template <const UnflooredReviewerTexts& kTexts>
struct PlatformFirstReviewerGate {
  static PlatformFirstReviewerDecision Decide(bool platform_supported, bool consent, ReviewerVersion installed,
                                              ReviewerVersion minimum) {
    return DecideReviewerPlatformFirst<PlatformFirstReviewerDecision>(platform_supported, consent, installed, minimum);
  }
  static std::string DenialReason(PlatformFirstReviewerDecision decision, ReviewerVersion installed,
                                  ReviewerVersion minimum) {
    return UnflooredReviewerDenial(kTexts, ReviewerDenialOf(decision), installed, minimum);
  }
};

template <const UnflooredReviewerTexts& kTexts>
struct PlainConsentReviewerGate {
  static const ConsentAndMinimumGate<PlainReviewerDecision>& Gate() {
    return kPlainReviewerGate<PlainReviewerDecision>;
  }
  // `path`, the program the version was asked of, is named only by texts
  // whose version_unresolved_after_path is set.
  static std::string DenialReason(PlainReviewerDecision decision, ReviewerVersion installed, ReviewerVersion minimum,
                                  std::string_view path = {}) {
    return UnflooredReviewerDenial(kTexts, ReviewerDenialOf(decision), installed, minimum, path);
  }
};

}  // namespace drav
