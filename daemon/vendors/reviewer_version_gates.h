#pragma once

// Whether an unattended reviewer of a gated vendor may launch, and the text
// of each refusal. Pi and Muse also hold the installed build to the oldest
// build their containment was measured on; OpenCode and Kiro test the
// platform before consent, Pi and Muse after it; Grok, Gemini and
// Antigravity decide through a plain consent-and-minimum table.
//
// A version is none, or the text the program printed for `--version`; the
// minimum is the version a person affirmed. Blank texts count as none and
// are shown as "<none>". DenialReason throws std::out_of_range for Allowed,
// which is not a refusal.

#include <optional>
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

enum class PiReviewerDecision {
  kAllowed = 0,
  kDisabled,
  kUnsupportedPlatform,
  kVersionUnresolved,
  kBelowVerifiedFloor,
  kVersionNoMinimum,
  kVersionBelowMinimum,
  kVersionIncomparable,
};

enum class MuseReviewerDecision {
  kAllowed = 0,
  kDisabled,
  kUnsupportedPlatform,
  kVersionUnresolved,
  kBelowVerifiedFloor,
  kVersionNoMinimum,
  kVersionBelowMinimum,
  kVersionIncomparable,
};

enum class OpenCodeReviewerDecision {
  kAllowed = 0,
  kUnsupportedPlatform,
  kDisabled,
  kVersionUnresolved,
  kVersionNoMinimum,
  kVersionBelowMinimum,
  kVersionIncomparable,
};

enum class KiroReviewerDecision {
  kAllowed = 0,
  kUnsupportedPlatform,
  kDisabled,
  kVersionUnresolved,
  kVersionNoMinimum,
  kVersionBelowMinimum,
  kVersionIncomparable,
};

enum class GrokReviewerDecision {
  kAllowed = 0,
  kDisabled,
  kVersionUnresolved,
  kVersionNoMinimum,
  kVersionBelowMinimum,
  kVersionIncomparable,
};

enum class GeminiReviewerDecision {
  kAllowed = 0,
  kDisabled,
  kVersionUnresolved,
  kVersionNoMinimum,
  kVersionBelowMinimum,
  kVersionIncomparable,
};

enum class AntigravityReviewerDecision {
  kAllowed = 0,
  kDisabled,
  kVersionUnresolved,
  kVersionNoMinimum,
  kVersionBelowMinimum,
  kVersionIncomparable,
};

struct PiReviewerCapability {
  static constexpr std::string_view kVerifiedFloor = "0.85.1";
  static PiReviewerDecision Decide(bool platform_supported, bool consent, ReviewerVersion installed,
                                   ReviewerVersion minimum);
  // `path` is the program the version was asked of.
  static std::string DenialReason(PiReviewerDecision decision, ReviewerVersion installed, ReviewerVersion minimum,
                                  std::string_view path);
};

struct MuseReviewerCapability {
  static constexpr std::string_view kVerifiedFloor = "1.4.7";
  static MuseReviewerDecision Decide(bool platform_supported, bool consent, ReviewerVersion installed,
                                     ReviewerVersion minimum);
  static std::string DenialReason(MuseReviewerDecision decision, ReviewerVersion installed, ReviewerVersion minimum,
                                  std::string_view path);
};

struct OpenCodeReviewerCapability {
  static OpenCodeReviewerDecision Decide(bool platform_supported, bool consent, ReviewerVersion installed,
                                         ReviewerVersion minimum);
  static std::string DenialReason(OpenCodeReviewerDecision decision, ReviewerVersion installed,
                                  ReviewerVersion minimum);
};

struct KiroReviewerCapability {
  static KiroReviewerDecision Decide(bool platform_supported, bool consent, ReviewerVersion installed,
                                     ReviewerVersion minimum);
  static std::string DenialReason(KiroReviewerDecision decision, ReviewerVersion installed, ReviewerVersion minimum);
};

struct GrokReviewerCapability {
  static const ConsentAndMinimumGate<GrokReviewerDecision>& Gate();
  static std::string DenialReason(GrokReviewerDecision decision, ReviewerVersion installed, ReviewerVersion minimum);
};

struct GeminiReviewerCapability {
  static const ConsentAndMinimumGate<GeminiReviewerDecision>& Gate();
  static std::string DenialReason(GeminiReviewerDecision decision, ReviewerVersion installed, ReviewerVersion minimum);
};

struct AntigravityReviewerCapability {
  static const ConsentAndMinimumGate<AntigravityReviewerDecision>& Gate();
  static std::string DenialReason(AntigravityReviewerDecision decision, ReviewerVersion installed,
                                  ReviewerVersion minimum, std::string_view path);
};

// The refusal of the reviewer of "opencode", "kiro", "grok" or "gemini"
// (the vendors the ACP runtime hosts), decided by the vendor's own class on
// this platform; none when it may launch or the vendor is not one of them.
std::optional<std::string> AcpGatedReviewerRefusal(std::string_view vendor, bool consent, ReviewerVersion installed,
                                                   ReviewerVersion minimum);

}  // namespace drav
