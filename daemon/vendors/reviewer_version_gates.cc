#include "daemon/vendors/reviewer_version_gates.h"

#include <stdexcept>

#include "core/base/ascii_text.h"
#include "core/contracts/vendor_facts.h"
#include "daemon/acp/runtime/acp_child_command_line.h"
#include "daemon/config/reviewer_consent.h"

namespace drav {
namespace {

// The refusals every class shares; each class's own enum maps onto these.
enum class Denial {
  kDisabled,
  kUnsupportedPlatform,
  kVersionUnresolved,
  kBelowVerifiedFloor,
  kVersionNoMinimum,
  kVersionBelowMinimum,
  kVersionIncomparable,
};

[[noreturn]] void ThrowAllowedHasNoReason() {
  throw std::out_of_range("Allowed is not a denial and has no reason. (Parameter 'decision')");
}

// The trimmed version, or "<none>" when it is none or blank.
std::string Shown(ReviewerVersion version) {
  if (!version) return "<none>";
  const std::string_view trimmed = TrimAscii(*version);
  return trimmed.empty() ? "<none>" : std::string(trimmed);
}

std::string_view PathVariableOf(std::string_view vendor) {
  const GatedReviewer* gated = GatedReviewers::Resolve(vendor);
  return gated != nullptr ? gated->path_env_var : std::string_view();
}

// The last step of every decision: the installed build against the
// affirmed minimum.
template <class Decision>
Decision AgainstMinimum(ReviewerVersion installed, ReviewerVersion minimum) {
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

template <class Decision>
Decision DecideWithFloor(std::string_view floor, bool platform_supported, bool consent, ReviewerVersion installed,
                         ReviewerVersion minimum) {
  if (!consent) return Decision::kDisabled;
  if (!platform_supported) return Decision::kUnsupportedPlatform;
  switch (DecideReviewerGate(true, installed, floor)) {
    case ReviewerGateOutcome::kVersionUnresolved:
      return Decision::kVersionUnresolved;
    case ReviewerGateOutcome::kBelowMinimum:
      return Decision::kBelowVerifiedFloor;
    case ReviewerGateOutcome::kAllowed:
      return AgainstMinimum<Decision>(installed, minimum);
    default:
      return Decision::kVersionIncomparable;
  }
}

template <class Decision>
Decision DecidePlatformFirst(bool platform_supported, bool consent, ReviewerVersion installed,
                             ReviewerVersion minimum) {
  if (!platform_supported) return Decision::kUnsupportedPlatform;
  if (!consent) return Decision::kDisabled;
  return AgainstMinimum<Decision>(installed, minimum);
}

template <class Decision>
Denial DenialOf(Decision decision) {
  switch (decision) {
    case Decision::kAllowed:
      ThrowAllowedHasNoReason();
    case Decision::kDisabled:
      return Denial::kDisabled;
    case Decision::kVersionUnresolved:
      return Denial::kVersionUnresolved;
    case Decision::kVersionNoMinimum:
      return Denial::kVersionNoMinimum;
    case Decision::kVersionBelowMinimum:
      return Denial::kVersionBelowMinimum;
    case Decision::kVersionIncomparable:
      return Denial::kVersionIncomparable;
    default:
      break;
  }
  if constexpr (requires { Decision::kUnsupportedPlatform; }) {
    if (decision == Decision::kUnsupportedPlatform) return Denial::kUnsupportedPlatform;
  }
  if constexpr (requires { Decision::kBelowVerifiedFloor; }) {
    if (decision == Decision::kBelowVerifiedFloor) return Denial::kBelowVerifiedFloor;
  }
  throw std::out_of_range("decision");
}

// Pi and Muse: the program is also the code and the affirm command's vendor.
struct FlooredTexts {
  std::string_view program;
  std::string_view product;
  std::string_view floor;
  // "the oldest build the <measured> measured on"
  std::string_view measured;
  std::string_view unsupported_platform;
};

constexpr FlooredTexts kPiTexts{
    "pi", "Pi", PiReviewerCapability::kVerifiedFloor, "reviewer's containment flags were",
    "pi_reviewer_unsupported_platform: the per-launch directory holds the reviewer's transcript and cannot be created "
    "owner-only on Windows."};

constexpr FlooredTexts kMuseTexts{
    "muse", "Muse Code", MuseReviewerCapability::kVerifiedFloor, "reviewer's posture was",
    "muse_reviewer_unsupported_platform: unattended Muse Code reviews run only on macOS and Linux daemons."};

std::string FlooredDenial(const FlooredTexts& t, Denial denial, ReviewerVersion installed, ReviewerVersion minimum,
                          std::string_view path) {
  const std::string program(t.program);
  const std::string affirm = "`drav daemon reviewer affirm --vendor " + program + "`";
  switch (denial) {
    case Denial::kDisabled: {
      const GatedReviewer* gated = GatedReviewers::Resolve(t.program);
      return program + "_reviewer_disabled: this daemon has explicitly disabled unattended " + std::string(t.product) +
             " reviews. Unset " + std::string(gated != nullptr ? gated->enable_env_var : "") +
             " in the daemon's environment (not on the server) to restore the default, which is enabled \xE2\x80\x94 "
             "or set it to 1.";
    }
    case Denial::kUnsupportedPlatform:
      return std::string(t.unsupported_platform);
    case Denial::kVersionUnresolved:
      return program + "_reviewer_version_unresolved: the version of '" + std::string(path) +
             "' could not be determined. Check that `" + program + " --version` succeeds, and set " +
             std::string(PathVariableOf(t.program)) +
             " if it lives elsewhere. A build that cannot be identified is refused rather than assumed compatible.";
    case Denial::kBelowVerifiedFloor:
      return program + "_reviewer_below_verified_floor: " + program + " " + Shown(installed) + " is older than " +
             std::string(t.floor) + ", the oldest build the " + std::string(t.measured) + " measured on. Upgrade " +
             program + ". Any newer build is accepted.";
    case Denial::kVersionNoMinimum:
      return program + "_reviewer_version_no_minimum: this daemon has no recorded minimum " + program +
             " version. A daemon records one at startup when " + program +
             " resolves, so the usual cause is a daemon that started before " + program +
             " was installed \xE2\x80\x94 restart it, or run " + affirm + ".";
    case Denial::kVersionBelowMinimum:
      return program + "_reviewer_version_below_minimum: " + program + " " + Shown(installed) +
             " is installed but this daemon's recorded minimum is " + Shown(minimum) + ". Upgrade " + program +
             ", or deliberately lower the minimum to the installed build with " + affirm + ".";
    case Denial::kVersionIncomparable:
      return program + "_reviewer_version_incomparable: " + program + " " + Shown(installed) +
             " cannot be ordered against " + std::string(t.floor) + " or this daemon's recorded minimum " +
             Shown(minimum) + " as version numbers.";
  }
  return {};
}

// OpenCode, Kiro, Grok, Gemini and Antigravity, whose texts share their
// frames: "<code>_reviewer_version_below_minimum: <program> <installed> is
// installed but this daemon's recorded minimum is <minimum><below_suffix>"
// and "<code>_reviewer_version_incomparable: <program> <installed> and this
// daemon's recorded minimum <minimum><incomparable_suffix>".
struct UnflooredTexts {
  std::string_view code;
  std::string_view program;
  std::string_view unsupported_platform;
  std::string_view disabled;
  // Antigravity's names the program's path and variable: "<before
  // path>'<path>'<after path><variable><after variable>".
  std::string_view version_unresolved;
  std::string_view version_unresolved_after_path;
  std::string_view version_unresolved_after_variable;
  std::string_view version_no_minimum;
  std::string_view below_suffix;
  std::string_view incomparable_suffix;
};

constexpr std::string_view kOrderedAsVersionNumbers =
    " cannot be ordered as version numbers, so neither can be said to be newer. Record the installed build as the "
    "minimum with `drav daemon reviewer affirm --vendor ";

constexpr UnflooredTexts kOpenCodeTexts{
    "opencode",
    "opencode",
    "opencode_reviewer_unsupported_platform: the OpenCode unattended reviewer is POSIX-only. Its containment is an "
    "EMPTY per-launch config directory, which cannot be created owner-only on this platform \xE2\x80\x94 another "
    "local user could seed MCP servers into it.",
    "opencode_unattended_reviewer_disabled: this daemon has EXPLICITLY disabled OpenCode as an unattended "
    "review-flow reviewer. Unset DRAV_OPENCODE_UNATTENDED_REVIEWER in the daemon's environment (not on the server) "
    "to restore the default, which is enabled \xE2\x80\x94 or set it to 1. For context, this is the most contained "
    "reviewer available: no shell, no write, no network \xE2\x80\x94 only read/grep/glob/list plus its own result "
    "channel.",
    "opencode_reviewer_version_unresolved: the installed opencode version could not be determined, so it cannot be "
    "compared against this daemon's recorded minimum. A build we cannot identify is refused rather than assumed "
    "compatible.",
    "",
    "",
    "opencode_reviewer_version_no_minimum: this daemon has no recorded minimum opencode version, so there is nothing "
    "to check the installed build against. A daemon records one automatically at startup, so the usual cause is that "
    "the version probe failed then \xE2\x80\x94 check that `opencode --version` succeeds for the daemon user, and "
    "restart. To record one now without restarting, run `drav daemon reviewer affirm --vendor opencode`.",
    ". The reviewer's containment depends on the build honouring OPENCODE_CONFIG_DIR, "
    "OPENCODE_DISABLE_PROJECT_CONFIG and OPENCODE_PERMISSION \xE2\x80\x94 and applying that permission table to "
    "flattened MCP tool names \xE2\x80\x94 so an OLDER build than the one recorded is refused. Upgrade opencode, or "
    "deliberately lower the minimum to the installed build with `drav daemon reviewer affirm --vendor opencode`.",
    "opencode`."};

constexpr UnflooredTexts kKiroTexts{
    "kiro",
    "kiro-cli",
    "kiro_reviewer_unsupported_platform: the Kiro unattended reviewer is POSIX-only. Its isolated home holds the "
    "reviewer's own transcript, and so the review context, and cannot be created owner-only on this platform.",
    "kiro_unattended_reviewer_disabled: this daemon has EXPLICITLY disabled Kiro as an unattended review-flow "
    "reviewer. Unset DRAV_KIRO_UNATTENDED_REVIEWER in the daemon's environment (not on the server) to restore the "
    "default, which is enabled \xE2\x80\x94 or set it to 1. Note what the switch does and does not buy: a reviewer "
    "runs under this daemon user's authority either way, and Claude, Codex, Cursor and Copilot are never gated, so "
    "disabling Kiro alone does not stop a requester who can simply ask for one of those.",
    "kiro_reviewer_version_unresolved: the installed kiro-cli version could not be determined, so it cannot be "
    "compared against this daemon's recorded minimum. A build we cannot identify is refused rather than assumed "
    "compatible.",
    "",
    "",
    "kiro_reviewer_version_no_minimum: this daemon has no recorded minimum kiro-cli version, so there is nothing to "
    "check the installed build against. A daemon records one automatically at startup, so the usual cause is that "
    "the version probe failed then \xE2\x80\x94 check that `kiro-cli --version` succeeds for the daemon user, and "
    "restart. To record one now without restarting, run `drav daemon reviewer affirm --vendor kiro`.",
    ". The reviewer's containment depends on the build honouring KIRO_HOME and reading no other global config "
    "source, so an OLDER build than the one recorded is refused. Upgrade kiro-cli, or deliberately lower the minimum "
    "to the installed build with `drav daemon reviewer affirm --vendor kiro`.",
    "kiro`."};

constexpr UnflooredTexts kGrokTexts{
    "grok",
    "grok",
    "",
    "grok_unattended_reviewer_disabled: this daemon has explicitly disabled Grok as an unattended review-flow "
    "reviewer. Unset DRAV_GROK_UNATTENDED_REVIEWER in the daemon's environment (not on the server) to restore the "
    "default, which is enabled, or set it to 1.",
    "grok_reviewer_version_unresolved: the installed grok version could not be determined, so it cannot be compared "
    "against this daemon's recorded minimum.",
    "",
    "",
    "grok_reviewer_version_no_minimum: this daemon has no recorded minimum grok version. A daemon records one at "
    "startup, so check that `grok --version` succeeds for the daemon user and restart, or run `drav daemon reviewer "
    "affirm --vendor grok`.",
    ". The reviewer depends on the build asking before an edit or command, so an older build is refused. Upgrade "
    "grok, or lower the minimum with `drav daemon reviewer affirm --vendor grok`.",
    ""};

constexpr UnflooredTexts kGeminiTexts{
    "gemini",
    "gemini",
    "",
    "gemini_unattended_reviewer_disabled: this daemon has EXPLICITLY disabled Gemini as an unattended review-flow "
    "reviewer. Unset DRAV_GEMINI_UNATTENDED_REVIEWER in the daemon's environment (not on the server) to restore the "
    "default, which is enabled \xE2\x80\x94 or set it to 1. Worth knowing before you re-enable: a Gemini review "
    "grants prompt-injected repository content code execution with this daemon user's authority. That is a real "
    "risk, but it is the same posture as the never-gated Claude, Codex, Cursor and Copilot reviewers, so this switch "
    "narrows nothing a requester cannot route around.",
    "gemini_reviewer_version_unresolved: the installed gemini version could not be determined, so it cannot be "
    "compared against this daemon's recorded minimum. The reviewer's only containment is that build's MCP "
    "allowlist, so an unverifiable build is refused.",
    "",
    "",
    "gemini_reviewer_version_no_minimum: this daemon has no recorded minimum gemini version, so there is nothing to "
    "check the installed build against. A daemon records one automatically at startup, so the usual cause is that "
    "the version probe failed then \xE2\x80\x94 check that `gemini --version` succeeds for the daemon user, and "
    "restart. To record one now without restarting, run `drav daemon reviewer affirm --vendor gemini`.",
    ". The reviewer's containment rests on the build's MCP-allowlist semantics \xE2\x80\x94 an exclusive exact-match "
    "gate the reviewed repository cannot widen \xE2\x80\x94 so an OLDER build than the one recorded is refused. "
    "Upgrade gemini, or deliberately lower the minimum to the installed build with `drav daemon reviewer affirm "
    "--vendor gemini`.",
    "gemini`."};

constexpr UnflooredTexts kAntigravityTexts{
    "antigravity",
    "agy",
    "",
    "antigravity_unattended_reviewer_disabled: this daemon has EXPLICITLY disabled unattended Antigravity reviews. "
    "Unset DRAV_ANTIGRAVITY_UNATTENDED_REVIEWER in the daemon's environment (not on the server) to restore the "
    "default, which is enabled \xE2\x80\x94 or set it to 1. A review runs under this daemon user's authority either "
    "way, as it does for the never-gated Claude, Codex, Cursor and Copilot reviewers.",
    "antigravity_reviewer_version_unresolved: the version of ",
    " could not be determined, so it cannot be compared against this daemon's recorded minimum. Check that the "
    "Antigravity CLI is installed (the `agy` binary \xE2\x80\x94 the IDE alone is not enough), that `agy --version` "
    "succeeds, and set ",
    " if it lives elsewhere. A build we cannot identify is refused rather than assumed compatible.",
    "antigravity_reviewer_version_no_minimum: this daemon has no recorded minimum agy version, so there is nothing "
    "to check the installed build against. A daemon records one at startup whenever the Antigravity CLI resolves, so "
    "the usual cause is a daemon that started before `agy` was installed \xE2\x80\x94 restart it, or record the "
    "installed build now with `drav daemon reviewer affirm --vendor antigravity`.",
    ". Containment here depends on the build honouring HOME and reading no other global config source \xE2\x80\x94 "
    "for a hosted agent as much as for a reviewer \xE2\x80\x94 so an OLDER build than the one recorded is refused. "
    "Upgrade the Antigravity CLI, or deliberately lower the minimum to the installed build with `drav daemon "
    "reviewer affirm --vendor antigravity`.",
    "antigravity`."};

std::string UnflooredDenial(const UnflooredTexts& t, Denial denial, ReviewerVersion installed, ReviewerVersion minimum,
                            std::string_view path = {}) {
  const std::string program(t.program);
  switch (denial) {
    case Denial::kDisabled:
      return std::string(t.disabled);
    case Denial::kUnsupportedPlatform:
      return std::string(t.unsupported_platform);
    case Denial::kVersionUnresolved:
      if (t.version_unresolved_after_path.empty()) return std::string(t.version_unresolved);
      return std::string(t.version_unresolved) + "'" + std::string(path) + "'" +
             std::string(t.version_unresolved_after_path) + std::string(PathVariableOf(t.code)) +
             std::string(t.version_unresolved_after_variable);
    case Denial::kVersionNoMinimum:
      return std::string(t.version_no_minimum);
    case Denial::kVersionBelowMinimum:
      return std::string(t.code) + "_reviewer_version_below_minimum: " + program + " " + Shown(installed) +
             " is installed but this daemon's recorded minimum is " + Shown(minimum) + std::string(t.below_suffix);
    case Denial::kVersionIncomparable: {
      std::string text = std::string(t.code) + "_reviewer_version_incomparable: " + program + " " + Shown(installed) +
                         " and this daemon's recorded minimum " + Shown(minimum);
      // Grok's text is the short one.
      if (t.incomparable_suffix.empty()) {
        return text + " cannot be ordered. Record the installed build with `drav daemon reviewer affirm --vendor " +
               std::string(t.code) + "`.";
      }
      return text + std::string(kOrderedAsVersionNumbers) + std::string(t.incomparable_suffix);
    }
    case Denial::kBelowVerifiedFloor:
      break;
  }
  throw std::out_of_range("decision");
}

template <class Decision>
constexpr ConsentAndMinimumGate<Decision> kPlainGate{Decision::kAllowed,
                                                     Decision::kDisabled,
                                                     Decision::kVersionUnresolved,
                                                     Decision::kVersionNoMinimum,
                                                     Decision::kVersionBelowMinimum,
                                                     Decision::kVersionIncomparable};

// This daemon runs on Linux, where every reviewer directory can be made
// owner-only.
constexpr bool kPlatformSupported = true;

}  // namespace

PiReviewerDecision PiReviewerCapability::Decide(bool platform_supported, bool consent, ReviewerVersion installed,
                                                ReviewerVersion minimum) {
  return DecideWithFloor<PiReviewerDecision>(kVerifiedFloor, platform_supported, consent, installed, minimum);
}

std::string PiReviewerCapability::DenialReason(PiReviewerDecision decision, ReviewerVersion installed,
                                               ReviewerVersion minimum, std::string_view path) {
  return FlooredDenial(kPiTexts, DenialOf(decision), installed, minimum, path);
}

MuseReviewerDecision MuseReviewerCapability::Decide(bool platform_supported, bool consent, ReviewerVersion installed,
                                                    ReviewerVersion minimum) {
  return DecideWithFloor<MuseReviewerDecision>(kVerifiedFloor, platform_supported, consent, installed, minimum);
}

std::string MuseReviewerCapability::DenialReason(MuseReviewerDecision decision, ReviewerVersion installed,
                                                 ReviewerVersion minimum, std::string_view path) {
  return FlooredDenial(kMuseTexts, DenialOf(decision), installed, minimum, path);
}

OpenCodeReviewerDecision OpenCodeReviewerCapability::Decide(bool platform_supported, bool consent,
                                                            ReviewerVersion installed, ReviewerVersion minimum) {
  return DecidePlatformFirst<OpenCodeReviewerDecision>(platform_supported, consent, installed, minimum);
}

std::string OpenCodeReviewerCapability::DenialReason(OpenCodeReviewerDecision decision, ReviewerVersion installed,
                                                     ReviewerVersion minimum) {
  return UnflooredDenial(kOpenCodeTexts, DenialOf(decision), installed, minimum);
}

KiroReviewerDecision KiroReviewerCapability::Decide(bool platform_supported, bool consent, ReviewerVersion installed,
                                                    ReviewerVersion minimum) {
  return DecidePlatformFirst<KiroReviewerDecision>(platform_supported, consent, installed, minimum);
}

std::string KiroReviewerCapability::DenialReason(KiroReviewerDecision decision, ReviewerVersion installed,
                                                 ReviewerVersion minimum) {
  return UnflooredDenial(kKiroTexts, DenialOf(decision), installed, minimum);
}

const ConsentAndMinimumGate<GrokReviewerDecision>& GrokReviewerCapability::Gate() {
  return kPlainGate<GrokReviewerDecision>;
}

std::string GrokReviewerCapability::DenialReason(GrokReviewerDecision decision, ReviewerVersion installed,
                                                 ReviewerVersion minimum) {
  return UnflooredDenial(kGrokTexts, DenialOf(decision), installed, minimum);
}

const ConsentAndMinimumGate<GeminiReviewerDecision>& GeminiReviewerCapability::Gate() {
  return kPlainGate<GeminiReviewerDecision>;
}

std::string GeminiReviewerCapability::DenialReason(GeminiReviewerDecision decision, ReviewerVersion installed,
                                                   ReviewerVersion minimum) {
  return UnflooredDenial(kGeminiTexts, DenialOf(decision), installed, minimum);
}

const ConsentAndMinimumGate<AntigravityReviewerDecision>& AntigravityReviewerCapability::Gate() {
  return kPlainGate<AntigravityReviewerDecision>;
}

std::string AntigravityReviewerCapability::DenialReason(AntigravityReviewerDecision decision, ReviewerVersion installed,
                                                        ReviewerVersion minimum, std::string_view path) {
  return UnflooredDenial(kAntigravityTexts, DenialOf(decision), installed, minimum, path);
}

namespace {

using GateRefusal = std::optional<std::string> (*)(bool consent, ReviewerVersion installed, ReviewerVersion minimum);

std::optional<std::string> OpenCodeRefusal(bool consent, ReviewerVersion installed, ReviewerVersion minimum) {
  const auto decision = OpenCodeReviewerCapability::Decide(kPlatformSupported, consent, installed, minimum);
  if (decision == OpenCodeReviewerDecision::kAllowed) return std::nullopt;
  return OpenCodeReviewerCapability::DenialReason(decision, installed, minimum);
}

std::optional<std::string> KiroRefusal(bool consent, ReviewerVersion installed, ReviewerVersion minimum) {
  const auto decision = KiroReviewerCapability::Decide(kPlatformSupported, consent, installed, minimum);
  if (decision == KiroReviewerDecision::kAllowed) return std::nullopt;
  return KiroReviewerCapability::DenialReason(decision, installed, minimum);
}

std::optional<std::string> GrokRefusal(bool consent, ReviewerVersion installed, ReviewerVersion minimum) {
  const auto decision = GrokReviewerCapability::Gate().Decide(consent, installed, minimum);
  if (decision == GrokReviewerDecision::kAllowed) return std::nullopt;
  return GrokReviewerCapability::DenialReason(decision, installed, minimum);
}

std::optional<std::string> GeminiRefusal(bool consent, ReviewerVersion installed, ReviewerVersion minimum) {
  const auto decision = GeminiReviewerCapability::Gate().Decide(consent, installed, minimum);
  if (decision == GeminiReviewerDecision::kAllowed) return std::nullopt;
  return GeminiReviewerCapability::DenialReason(decision, installed, minimum);
}

// The ACP vendors whose reviewers are gated on consent and a version.
struct GatedAcpReviewer {
  HarnessId harness;
  GateRefusal refusal;
};
constexpr GatedAcpReviewer kGatedAcpReviewers[] = {{HarnessId::kOpenCode, &OpenCodeRefusal},
                                                   {HarnessId::kKiro, &KiroRefusal},
                                                   {HarnessId::kGrok, &GrokRefusal},
                                                   {HarnessId::kGemini, &GeminiRefusal}};

}  // namespace

ReviewerVersionsRead ReviewerVersionsRead::Of(const IAcpProgramLookup& programs, const std::string& program,
                                              const std::string& state_directory, std::string_view vendor) {
  return ReviewerVersionsRead{.installed = programs.InstalledVersion(program),
                              .minimum = ReviewerVersionStore::For(state_directory, vendor).Affirmed()};
}

std::optional<std::string> AcpGatedReviewerRefusal(std::string_view vendor, bool consent, ReviewerVersion installed,
                                                   ReviewerVersion minimum) {
  const std::optional<HarnessId> id = HarnessNames::From(vendor);
  for (const GatedAcpReviewer& gated : kGatedAcpReviewers) {
    if (id == gated.harness) return gated.refusal(consent, installed, minimum);
  }
  return std::nullopt;
}

}  // namespace drav
