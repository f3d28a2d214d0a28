/*
 * Writes the refusal texts of the reviewer gates and reads the two versions that their decisions
 * compare. A gate's DenialReason first maps its own decision value to a ReviewerDenial, then
 * FlooredReviewerDenial or UnflooredReviewerDenial picks the frame for it and fills in the
 * vendor's words. The frames deal only in text: the decision is already made, and the versions and
 * path are passed in just to be shown.
 */
#include "daemon/vendors/probing/reviewer_gate_frames.h"

#include "core/base/ascii_text.h"
#include "daemon/acp/runtime/acp_child_command_line.h"
#include "daemon/config/reviewer_consent.h"

namespace drav {
namespace {

// The trimmed version, or "<none>" when it is none or blank.
std::string Shown(ReviewerVersion version) {
  if (!version) return "<none>";
  const std::string_view trimmed = TrimAscii(*version);
  return trimmed.empty() ? "<none>" : std::string(trimmed);
}

// A vendor that Resolve does not find gives an empty name, which leaves a gap in the sentence
// instead of dereferencing null.
std::string_view PathVariableOf(std::string_view vendor) {
  const GatedReviewer* gated = GatedReviewers::Resolve(vendor);
  return gated != nullptr ? gated->path_env_var : std::string_view();
}

// Stops right after "--vendor ", inside an open backquote, so the incomparable_suffix joined to it
// has to begin with the vendor's id and close the quote.
constexpr std::string_view kOrderedAsVersionNumbers =
    " cannot be ordered as version numbers, so neither can be said to be newer. Record the installed build as the "
    "minimum with `drav daemon reviewer affirm --vendor ";

}  // namespace

// ReviewerDenialOf calls this for kAllowed; being noreturn, it lets that case end without a value.
void ThrowAllowedHasNoReason() {
  throw std::out_of_range("Allowed is not a denial and has no reason. (Parameter 'decision')");
}

ReviewerVersionsRead ReviewerVersionsRead::Of(const IAcpProgramLookup& programs, const std::string& program,
                                              const std::string& state_directory, std::string_view vendor) {
  // Both results are owned strings, so the views from Installed() and Minimum() last only as long
  // as this object. Nothing is cached: each call asks the program again.
  return ReviewerVersionsRead{.installed = programs.InstalledVersion(program),
                              .minimum = ReviewerVersionStore::For(state_directory, vendor).Affirmed()};
}

std::string FlooredReviewerDenial(const FlooredReviewerTexts& t, ReviewerDenial denial, ReviewerVersion installed,
                                  ReviewerVersion minimum, std::string_view path) {
  const std::string program(t.program);
  const std::string affirm = "`drav daemon reviewer affirm --vendor " + program + "`";
  switch (denial) {
    case ReviewerDenial::kDisabled: {
      const GatedReviewer* gated = GatedReviewers::Resolve(t.program);
      return program + "_reviewer_disabled: this daemon has explicitly disabled unattended " + std::string(t.product) +
             " reviews. Unset " + std::string(gated != nullptr ? gated->enable_env_var : "") +
             " in the daemon's environment (not on the server) to restore the default, which is enabled \xE2\x80\x94 "
             "or set it to 1.";
    }
    case ReviewerDenial::kUnsupportedPlatform:
      return std::string(t.unsupported_platform);
    case ReviewerDenial::kVersionUnresolved:
      return program + "_reviewer_version_unresolved: the version of '" + std::string(path) +
             "' could not be determined. Check that `" + program + " --version` succeeds, and set " +
             std::string(PathVariableOf(t.program)) +
             " if it lives elsewhere. A build that cannot be identified is refused rather than assumed compatible.";
    // Names the fixed floor, not the recorded minimum, and offers no affirm command:
    // DecideReviewerWithFloor tests the floor first, so lowering the minimum would not lift this
    // refusal.
    case ReviewerDenial::kBelowVerifiedFloor:
      return program + "_reviewer_below_verified_floor: " + program + " " + Shown(installed) + " is older than " +
             std::string(t.floor) + ", the oldest build the " + std::string(t.measured) + " measured on. Upgrade " +
             program + ". Any newer build is accepted.";
    case ReviewerDenial::kVersionNoMinimum:
      return program + "_reviewer_version_no_minimum: this daemon has no recorded minimum " + program +
             " version. A daemon records one at startup when " + program +
             " resolves, so the usual cause is a daemon that started before " + program +
             " was installed \xE2\x80\x94 restart it, or run " + affirm + ".";
    // Reached once the floor is met, for example with floor 1.0.0, installed 1.2.0 and minimum
    // 1.3.0.
    case ReviewerDenial::kVersionBelowMinimum:
      return program + "_reviewer_version_below_minimum: " + program + " " + Shown(installed) +
             " is installed but this daemon's recorded minimum is " + Shown(minimum) + ". Upgrade " + program +
             ", or deliberately lower the minimum to the installed build with " + affirm + ".";
    case ReviewerDenial::kVersionIncomparable:
      return program + "_reviewer_version_incomparable: " + program + " " + Shown(installed) +
             " cannot be ordered against " + std::string(t.floor) + " or this daemon's recorded minimum " +
             Shown(minimum) + " as version numbers.";
  }
  // All seven denials return above, so only a value outside the enumeration gets here.
  return {};
}

// Here the code and the program are separate words: the code opens the framed texts and finds the
// path variable, while the program is the name shown to the reader.
std::string UnflooredReviewerDenial(const UnflooredReviewerTexts& t, ReviewerDenial denial, ReviewerVersion installed,
                                    ReviewerVersion minimum, std::string_view path) {
  const std::string program(t.program);
  switch (denial) {
    case ReviewerDenial::kDisabled:
      return std::string(t.disabled);
    case ReviewerDenial::kUnsupportedPlatform:
      return std::string(t.unsupported_platform);
    case ReviewerDenial::kVersionUnresolved:
      // With no after-path part, version_unresolved is already the whole text and `path` is
      // ignored. PlatformFirstReviewerGate passes no path, so texts given to it need that part
      // empty, or the quotes would enclose nothing.
      if (t.version_unresolved_after_path.empty()) return std::string(t.version_unresolved);
      return std::string(t.version_unresolved) + "'" + std::string(path) + "'" +
             std::string(t.version_unresolved_after_path) + std::string(PathVariableOf(t.code)) +
             std::string(t.version_unresolved_after_variable);
    case ReviewerDenial::kVersionNoMinimum:
      return std::string(t.version_no_minimum);
    // The suffix follows the minimum directly, so it has to bring its own punctuation and spacing.
    case ReviewerDenial::kVersionBelowMinimum:
      return std::string(t.code) + "_reviewer_version_below_minimum: " + program + " " + Shown(installed) +
             " is installed but this daemon's recorded minimum is " + Shown(minimum) + std::string(t.below_suffix);
    case ReviewerDenial::kVersionIncomparable: {
      std::string text = std::string(t.code) + "_reviewer_version_incomparable: " + program + " " + Shown(installed) +
                         " and this daemon's recorded minimum " + Shown(minimum);
      // An empty suffix gives the short text.
      if (t.incomparable_suffix.empty()) {
        return text + " cannot be ordered. Record the installed build with `drav daemon reviewer affirm --vendor " +
               std::string(t.code) + "`.";
      }
      return text + std::string(kOrderedAsVersionNumbers) + std::string(t.incomparable_suffix);
    }
    // Neither PlatformFirstReviewerDecision nor PlainReviewerDecision has this value, so their
    // gates cannot produce it; a direct caller that passes it gets the exception below.
    case ReviewerDenial::kBelowVerifiedFloor:
      break;
  }
  throw std::out_of_range("decision");
}

}  // namespace drav
