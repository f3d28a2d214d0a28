/*
 * Turns consent and two version texts into one outcome, where the earliest unmet condition names
 * the result. Consent comes before both versions, and a missing installed version is reported
 * before a missing affirmed one. Only when both texts are present are they parsed, and how many of
 * them parse chooses between numeric order, incomparable and plain text equality.
 */
#include "daemon/vendors/probing/consent_and_minimum_gate.h"

#include "core/base/ascii_text.h"
#include "daemon/vendors/probing/cli_version_range.h"

namespace drav {

namespace {

// The result is a view, so the caller's text must outlive it.
std::optional<std::string_view> Present(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  std::string_view trimmed = TrimAscii(*text);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// Every leading "v" or "V" goes, then the text is read as a version.
std::optional<DottedVersion> ReadVersion(std::string_view text) {
  while (!text.empty() && (text.front() == 'v' || text.front() == 'V')) text.remove_prefix(1);
  return DottedVersion::TryParseVersion(text);
}

}  // namespace

std::string_view ReviewerGateOutcomeName(ReviewerGateOutcome outcome) {
  switch (outcome) {
    case ReviewerGateOutcome::kAllowed: return "Allowed";
    case ReviewerGateOutcome::kNoConsent: return "NoConsent";
    case ReviewerGateOutcome::kVersionUnresolved: return "VersionUnresolved";
    case ReviewerGateOutcome::kNoRecordedMinimum: return "NoRecordedMinimum";
    case ReviewerGateOutcome::kBelowMinimum: return "BelowMinimum";
    case ReviewerGateOutcome::kIncomparable: return "Incomparable";
  }
  return "Allowed";
}

ReviewerGateOutcome DecideReviewerGate(bool consented, std::optional<std::string_view> installed_version,
                                       std::optional<std::string_view> affirmed_version) {
  if (!consented) return ReviewerGateOutcome::kNoConsent;
  std::optional<std::string_view> installed = Present(installed_version);
  if (!installed) return ReviewerGateOutcome::kVersionUnresolved;
  std::optional<std::string_view> affirmed = Present(affirmed_version);
  if (!affirmed) return ReviewerGateOutcome::kNoRecordedMinimum;
  std::optional<DottedVersion> installed_parsed = ReadVersion(*installed);
  std::optional<DottedVersion> affirmed_parsed = ReadVersion(*affirmed);
  if (installed_parsed && affirmed_parsed) {
    // An equal version passes. Affirmed 1.2.0 against installed 1.2 compares as 1, since the
    // missing component ranks lower, and gives kBelowMinimum.
    return DottedVersion::Compare(*affirmed_parsed, *installed_parsed) > 0 ? ReviewerGateOutcome::kBelowMinimum
                                                                          : ReviewerGateOutcome::kAllowed;
  }
  if (installed_parsed || affirmed_parsed) return ReviewerGateOutcome::kIncomparable;
  // Neither text parsed, so there is no order to go by, and any difference between the trimmed
  // texts counts as below the minimum.
  return *installed == *affirmed ? ReviewerGateOutcome::kAllowed : ReviewerGateOutcome::kBelowMinimum;
}

}  // namespace drav
