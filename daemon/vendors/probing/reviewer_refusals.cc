#include "daemon/vendors/probing/reviewer_refusals.h"

#include "core/base/ascii_text.h"
#include "daemon/vendors/probing/consent_and_minimum_gate.h"

namespace drav {
namespace {

// The texts of one vendor, the versions spliced in where each needs them.
struct ReviewerRefusalTexts {
  std::string_view vendor;
  std::string_view program;
  std::string_view disabled;
  std::string_view version_unresolved;
  std::string_view version_no_minimum;
  // "<prefix><installed> is installed but this daemon's recorded minimum is
  // <minimum><suffix>"
  std::string_view below_minimum_suffix;
  // "<prefix><installed><middle><minimum><suffix>"
  std::string_view incomparable_middle;
  std::string_view incomparable_suffix;
};

constexpr std::string_view kOrderedAsVersions =
    " cannot be ordered as version numbers, so neither can be said to be newer. Record the installed build as the "
    "minimum with `drav daemon reviewer affirm --vendor ";

constexpr ReviewerRefusalTexts kTexts[] = {
    {"opencode", "opencode",
     "opencode_unattended_reviewer_disabled: this daemon has EXPLICITLY disabled OpenCode as an unattended "
     "review-flow reviewer. Unset DRAV_OPENCODE_UNATTENDED_REVIEWER in the daemon's environment (not on the server) "
     "to restore the default, which is enabled \xE2\x80\x94 or set it to 1. For context, this is the most contained "
     "reviewer available: no shell, no write, no network \xE2\x80\x94 only read/grep/glob/list plus its own result "
     "channel.",
     "opencode_reviewer_version_unresolved: the installed opencode version could not be determined, so it cannot be "
     "compared against this daemon's recorded minimum. A build we cannot identify is refused rather than assumed "
     "compatible.",
     "opencode_reviewer_version_no_minimum: this daemon has no recorded minimum opencode version, so there is nothing "
     "to check the installed build against. A daemon records one automatically at startup, so the usual cause is that "
     "the version probe failed then \xE2\x80\x94 check that `opencode --version` succeeds for the daemon user, and "
     "restart. To record one now without restarting, run `drav daemon reviewer affirm --vendor opencode`.",
     ". The reviewer's containment depends on the build honouring OPENCODE_CONFIG_DIR, "
     "OPENCODE_DISABLE_PROJECT_CONFIG and OPENCODE_PERMISSION \xE2\x80\x94 and applying that permission table to "
     "flattened MCP tool names \xE2\x80\x94 so an OLDER build than the one recorded is refused. Upgrade opencode, or "
     "deliberately lower the minimum to the installed build with `drav daemon reviewer affirm --vendor opencode`.",
     " and this daemon's recorded minimum ", "opencode`."},
    {"kiro", "kiro-cli",
     "kiro_unattended_reviewer_disabled: this daemon has EXPLICITLY disabled Kiro as an unattended review-flow "
     "reviewer. Unset DRAV_KIRO_UNATTENDED_REVIEWER in the daemon's environment (not on the server) to restore the "
     "default, which is enabled \xE2\x80\x94 or set it to 1. Note what the switch does and does not buy: a reviewer "
     "runs under this daemon user's authority either way, and Claude, Codex, Cursor and Copilot are never gated, so "
     "disabling Kiro alone does not stop a requester who can simply ask for one of those.",
     "kiro_reviewer_version_unresolved: the installed kiro-cli version could not be determined, so it cannot be "
     "compared against this daemon's recorded minimum. A build we cannot identify is refused rather than assumed "
     "compatible.",
     "kiro_reviewer_version_no_minimum: this daemon has no recorded minimum kiro-cli version, so there is nothing to "
     "check the installed build against. A daemon records one automatically at startup, so the usual cause is that "
     "the version probe failed then \xE2\x80\x94 check that `kiro-cli --version` succeeds for the daemon user, and "
     "restart. To record one now without restarting, run `drav daemon reviewer affirm --vendor kiro`.",
     ". The reviewer's containment depends on the build honouring KIRO_HOME and reading no other global config "
     "source, so an OLDER build than the one recorded is refused. Upgrade kiro-cli, or deliberately lower the minimum "
     "to the installed build with `drav daemon reviewer affirm --vendor kiro`.",
     " and this daemon's recorded minimum ", "kiro`."},
    {"grok", "grok",
     "grok_unattended_reviewer_disabled: this daemon has explicitly disabled Grok as an unattended review-flow "
     "reviewer. Unset DRAV_GROK_UNATTENDED_REVIEWER in the daemon's environment (not on the server) to restore the "
     "default, which is enabled, or set it to 1.",
     "grok_reviewer_version_unresolved: the installed grok version could not be determined, so it cannot be compared "
     "against this daemon's recorded minimum.",
     "grok_reviewer_version_no_minimum: this daemon has no recorded minimum grok version. A daemon records one at "
     "startup, so check that `grok --version` succeeds for the daemon user and restart, or run `drav daemon reviewer "
     "affirm --vendor grok`.",
     ". The reviewer depends on the build asking before an edit or command, so an older build is refused. Upgrade "
     "grok, or lower the minimum with `drav daemon reviewer affirm --vendor grok`.",
     " and this daemon's recorded minimum ",
     " cannot be ordered. Record the installed build with `drav daemon reviewer affirm --vendor grok`."},
    {"gemini", "gemini",
     "gemini_unattended_reviewer_disabled: this daemon has EXPLICITLY disabled Gemini as an unattended review-flow "
     "reviewer. Unset DRAV_GEMINI_UNATTENDED_REVIEWER in the daemon's environment (not on the server) to restore the "
     "default, which is enabled \xE2\x80\x94 or set it to 1. Worth knowing before you re-enable: a Gemini review "
     "grants prompt-injected repository content code execution with this daemon user's authority. That is a real "
     "risk, but it is the same posture as the never-gated Claude, Codex, Cursor and Copilot reviewers, so this switch "
     "narrows nothing a requester cannot route around.",
     "gemini_reviewer_version_unresolved: the installed gemini version could not be determined, so it cannot be "
     "compared against this daemon's recorded minimum. The reviewer's only containment is that build's MCP "
     "allowlist, so an unverifiable build is refused.",
     "gemini_reviewer_version_no_minimum: this daemon has no recorded minimum gemini version, so there is nothing to "
     "check the installed build against. A daemon records one automatically at startup, so the usual cause is that "
     "the version probe failed then \xE2\x80\x94 check that `gemini --version` succeeds for the daemon user, and "
     "restart. To record one now without restarting, run `drav daemon reviewer affirm --vendor gemini`.",
     ". The reviewer's containment rests on the build's MCP-allowlist semantics \xE2\x80\x94 an exclusive exact-match "
     "gate the reviewed repository cannot widen \xE2\x80\x94 so an OLDER build than the one recorded is refused. "
     "Upgrade gemini, or deliberately lower the minimum to the installed build with `drav daemon reviewer affirm "
     "--vendor gemini`.",
     " and this daemon's recorded minimum ", "gemini`."},
};

// The trimmed version, or "<none>" when it is none or blank.
std::string Shown(std::optional<std::string_view> version) {
  if (!version) return "<none>";
  std::string_view trimmed = TrimAscii(*version);
  return trimmed.empty() ? "<none>" : std::string(trimmed);
}

}  // namespace

std::optional<std::string> GatedReviewerRefusal(std::string_view vendor, bool consented,
                                                std::optional<std::string_view> installed_version,
                                                std::optional<std::string_view> affirmed_version) {
  const ReviewerRefusalTexts* texts = nullptr;
  for (const ReviewerRefusalTexts& row : kTexts) {
    if (row.vendor == vendor) texts = &row;
  }
  if (texts == nullptr) return std::nullopt;
  const std::string installed = Shown(installed_version);
  const std::string minimum = Shown(affirmed_version);
  const std::string prefix = std::string(vendor) + "_reviewer_";
  switch (DecideReviewerGate(consented, installed_version, affirmed_version)) {
    case ReviewerGateOutcome::kAllowed: return std::nullopt;
    case ReviewerGateOutcome::kNoConsent: return std::string(texts->disabled);
    case ReviewerGateOutcome::kVersionUnresolved: return std::string(texts->version_unresolved);
    case ReviewerGateOutcome::kNoRecordedMinimum: return std::string(texts->version_no_minimum);
    case ReviewerGateOutcome::kBelowMinimum:
      return prefix + "version_below_minimum: " + std::string(texts->program) + " " + installed +
             " is installed but this daemon's recorded minimum is " + minimum + std::string(texts->below_minimum_suffix);
    case ReviewerGateOutcome::kIncomparable: {
      std::string text = prefix + "version_incomparable: " + std::string(texts->program) + " " + installed +
                         std::string(texts->incomparable_middle) + minimum;
      // Grok's text is shorter than the others'.
      if (vendor == "grok") return text + std::string(texts->incomparable_suffix);
      return text + std::string(kOrderedAsVersions) + std::string(texts->incomparable_suffix);
    }
  }
  return std::nullopt;
}

}  // namespace drav
